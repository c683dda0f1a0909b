import { describe, expect, it } from 'vitest';
import {
  attachAwsProfile,
  attachDetectedLogin,
  createIdentity,
  detectedLogins,
  expiryText,
  INSERT_CREDENTIAL,
  loginStateText,
  refreshBlocker,
  RefreshError,
  refreshFailureText,
  refreshSignIn,
  REFRESH_WINDOW_MS,
  saveCredential,
  signInExpiry,
  UPDATE_SIGN_IN,
  type AccountsDeps,
  type AllDetections,
  type RefreshDeps,
  type StoredCredential,
} from '../src/lib/accounts';
import type { OAuthRefreshResult } from '../src/lib/credentials';
import type { Invoke } from '../src/lib/commands';

interface Call {
  command: string;
  args: Record<string, unknown>;
}

function fakeDeps(fail?: string): { deps: AccountsDeps; calls: Call[] } {
  const calls: Call[] = [];
  let n = 0;
  const invoke = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    if (command === fail) throw new Error('vault is locked');
    return null;
  }) as unknown as Invoke;
  const storeSecret = async (key: string, value: string) => {
    calls.push({ command: 'vault.storeSecret', args: { key, value } });
    if (fail === 'vault.storeSecret') throw new Error('vault is locked');
  };
  return { deps: { invoke, storeSecret, newId: () => `id-${++n}`, nowMs: () => 1_700_000_000_000 }, calls };
}

// The bound values of an INSERT as column -> value.
function inserted(call: Call): Record<string, unknown> {
  const cols = INSERT_CREDENTIAL.slice(INSERT_CREDENTIAL.indexOf('(') + 1, INSERT_CREDENTIAL.indexOf(')')).split(', ');
  const values = call.args.values as unknown[];
  expect(values).toHaveLength(cols.length);
  return Object.fromEntries(cols.map((c, i) => [c, values[i]]));
}

const secret = 'sk-live-do-not-store';

describe('saveCredential', () => {
  it('keeps an API key only in the vault and its reference in the row', async () => {
    const { deps, calls } = fakeDeps();
    await saveCredential(deps, 'ident', { kind: 'api_key', provider: 'anthropic', apiKey: secret });
    expect(calls.map((c) => c.command)).toEqual(['vault.storeSecret', 'plugin:sql|execute']);
    expect(calls[0].args).toEqual({ key: 'credential:id-1:api_key', value: secret });
    expect(calls[1].args.query).toBe(INSERT_CREDENTIAL);
    expect(JSON.stringify(calls[1].args)).not.toContain(secret);
    const row = inserted(calls[1]);
    expect(row).toMatchObject({
      id: 'id-1',
      identity_id: 'ident',
      provider: 'anthropic',
      auth_type: 'api_key',
      vault_ref: 'credential:id-1:api_key',
      refresh_vault_ref: null,
      token_expires_at: null,
    });
  });

  it('stores an OpenAI sign-in with both tokens in the vault and the expiry in milliseconds', async () => {
    const { deps, calls } = fakeDeps();
    await saveCredential(deps, 'ident', {
      kind: 'oauth',
      provider: 'openai',
      accessToken: 'access-secret',
      refreshToken: 'refresh-secret',
      idToken: 'id.token.secret',
      expiresAtMs: 1_800_000_000_000,
      email: 'me@example.com',
      accountId: 'acct-9',
    });
    expect(calls.filter((c) => c.command === 'vault.storeSecret').map((c) => c.args.key)).toEqual([
      'credential:id-1:access_token',
      'credential:id-1:refresh_token',
    ]);
    const sql = calls[calls.length - 1];
    for (const s of ['access-secret', 'refresh-secret', 'id.token.secret']) expect(JSON.stringify(sql.args)).not.toContain(s);
    expect(inserted(sql)).toMatchObject({
      auth_type: 'codex_oauth',
      vault_ref: 'credential:id-1:access_token',
      refresh_vault_ref: 'credential:id-1:refresh_token',
      org_id: 'acct-9',
      display_name: 'OpenAI (me@example.com)',
      token_expires_at: 1_800_000_000_000,
    });
  });

  it.each([
    ['an expiry in seconds', { expiresAtMs: 1_800_000_000 }, 'milliseconds'],
    ['an empty key', { kind: 'api_key', apiKey: '  ' }, 'empty'],
    ['an unknown provider', { kind: 'api_key', provider: 'x; DROP TABLE', apiKey: 'k' }, 'Unknown provider'],
  ])('refuses %s before writing anything', async (_label, change, words) => {
    const { deps, calls } = fakeDeps();
    const base = {
      kind: 'oauth',
      provider: 'openai',
      accessToken: 'a',
      refreshToken: null,
      idToken: null,
      expiresAtMs: null,
      email: null,
      accountId: null,
    };
    await expect(saveCredential(deps, 'ident', { ...base, ...change } as never)).rejects.toThrow(words);
    expect(calls).toEqual([]);
  });

  it('writes no row when the vault refuses the secret', async () => {
    const { deps, calls } = fakeDeps('vault.storeSecret');
    await expect(saveCredential(deps, 'ident', { kind: 'api_key', provider: 'openai', apiKey: 'k' })).rejects.toThrow('locked');
    expect(calls.some((c) => c.command === 'plugin:sql|execute')).toBe(false);
  });
});

describe('rows from outside input', () => {
  it('binds names and profiles as parameters, never into the statement', async () => {
    const { deps, calls } = fakeDeps();
    const evil = "x'); DROP TABLE identities; --";
    await createIdentity(deps, `  ${evil} `);
    await attachAwsProfile(deps, 'ident', { name: evil, region: null });
    await attachDetectedLogin(deps, 'ident', { provider: 'cursor', label: 'Cursor agent', account: evil, configDir: '/cfg' });
    for (const c of calls) expect(String(c.args.query)).not.toContain('DROP');
    expect(calls[0].args.values).toEqual(['id-1', evil, 1_700_000_000_000, 1_700_000_000_000]);
    expect(inserted(calls[1])).toMatchObject({ provider: 'bedrock', auth_type: 'aws_profile', aws_profile_name: evil, vault_ref: '' });
    expect(inserted(calls[2])).toMatchObject({ auth_type: 'detected', config_dir: '/cfg', display_name: `Cursor agent (${evil})` });
  });

  it('refuses an identity without a name', async () => {
    const { deps, calls } = fakeDeps();
    await expect(createIdentity(deps, '   ')).rejects.toThrow('name');
    expect(calls).toEqual([]);
  });
});

describe('detectedLogins', () => {
  it('shows each tool with its account', () => {
    const all: AllDetections = {
      claude: { detected: true, email: 'c@x', org_name: 'Org' },
      codex: { detected: true, email: null, account_id: 'acc' },
      cursor: { detected: false, email: null },
      opencode: { detected: true, email: null, provider: 'anthropic' },
      aws: { profiles: [] },
    };
    expect(detectedLogins(all).map((l) => [l.tool, l.detected, l.account, loginStateText(l)])).toEqual([
      ['claude', true, 'c@x · Org', 'Signed in as c@x · Org'],
      ['codex', true, 'acc', 'Signed in as acc'],
      ['cursor', false, null, 'Not signed in'],
      ['opencode', true, null, 'Signed in with Anthropic'],
    ]);
  });
});

describe('loginStateText', () => {
  it.each([
    [{ detected: true, account: 'c@x · Org' }, 'Signed in as c@x · Org'],
    [{ detected: true, account: null }, 'Signed in'],
    [{ detected: false, account: 'stale@x' }, 'Not signed in'],
    [{ detected: true, account: 'o@x', via: 'github-copilot' }, 'Signed in as o@x with github-copilot'],
    [{ detected: true, account: null, via: 'openai' }, 'Signed in with OpenAI'],
  ])('%o reads %s', (l, text) => {
    expect(loginStateText({ tool: 'claude', label: 'Claude Code', provider: 'anthropic', ...l })).toBe(text);
  });
});

describe('signInExpiry', () => {
  const now = 1_700_000_000_000;
  const min = 60_000;
  it.each([
    ['an API key', 'api_key', now - 1, 'not-oauth', null],
    ['an hour left', 'codex_oauth', now + 60 * min, 'fresh', null],
    ['just outside the window', 'codex_oauth', now + REFRESH_WINDOW_MS + 1, 'fresh', null],
    ['at the window', 'codex_oauth', now + REFRESH_WINDOW_MS, 'soon', 'The sign-in expires in 15 minutes.'],
    ['half a minute left', 'codex_oauth', now + 30_000, 'soon', 'The sign-in expires in 1 minute.'],
    ['expiring this instant', 'codex_oauth', now, 'expired', 'The sign-in has expired.'],
    ['expired yesterday', 'codex_oauth', now - 24 * 60 * min, 'expired', 'The sign-in has expired.'],
    ['no expiry saved', 'codex_oauth', null, 'expired', 'The sign-in has no expiry saved.'],
    // Seconds since the epoch: the credential check reads it as long past.
    ['an expiry stored in seconds', 'codex_oauth', Math.floor(now / 1000) + 3600, 'expired', 'The sign-in has expired.'],
  ])('%s', (_name, authType, tokenExpiresAtMs, state, text) => {
    const e = signInExpiry({ authType, tokenExpiresAtMs }, now);
    expect(e.state).toBe(state);
    expect(expiryText(e)).toBe(text);
  });
});

describe('refreshBlocker', () => {
  it.each([
    ['credential:c:refresh_token', true, false, null],
    ['credential:c:refresh_token', true, true, 'Refreshing the sign-in…'],
    [null, true, false, 'This sign-in kept no refresh token. Sign in with OpenAI again below.'],
    ['credential:c:refresh_token', false, false, 'Unlock the vault below first: the refresh token is kept there.'],
  ])('ref %s, unlocked %s, busy %s', (refreshVaultRef, unlocked, busy, why) => {
    expect(refreshBlocker({ refreshVaultRef }, unlocked, busy)).toBe(why);
  });
});

describe('refreshSignIn', () => {
  const oldRefresh = 'rt-old-secret';
  const stored: StoredCredential = {
    id: 'c1',
    identityId: 'ident',
    provider: 'openai',
    authType: 'codex_oauth',
    displayName: 'OpenAI (a@x)',
    configDir: null,
    awsProfileName: null,
    vaultRef: 'credential:c1:access_token',
    refreshVaultRef: 'credential:c1:refresh_token',
    tokenExpiresAtMs: 1_699_999_000_000,
  };

  function refreshDeps(answer: OAuthRefreshResult, secrets: Record<string, string> = { 'credential:c1:refresh_token': oldRefresh }) {
    const calls: Call[] = [];
    const invoke = (async (command: string, args: Record<string, unknown> = {}) => {
      calls.push({ command, args });
      return command === 'refresh_openai_token' ? answer : null;
    }) as unknown as Invoke;
    const deps: RefreshDeps = {
      invoke,
      storeSecret: async (key, value) => {
        calls.push({ command: 'vault.storeSecret', args: { key, value } });
        secrets[key] = value;
      },
      readSecret: async (ref) => secrets[ref] ?? null,
      newId: () => 'unused',
      nowMs: () => 1_700_000_000_000,
    };
    return { deps, calls, secrets };
  }

  it('stores a rotated refresh token and the new expiry in milliseconds, secrets only in the vault', async () => {
    const { deps, calls, secrets } = refreshDeps({
      success: true,
      access_token: 'at-new-secret',
      expires_at: 1_700_003_600,
      error: null,
      refresh_token: 'rt-new-secret',
    });
    await expect(refreshSignIn(deps, stored)).resolves.toEqual({ expiresAtMs: 1_700_003_600_000 });
    expect(calls.map((c) => c.command)).toEqual(['refresh_openai_token', 'vault.storeSecret', 'vault.storeSecret', 'plugin:sql|execute']);
    expect(calls[0].args).toEqual({ refreshToken: oldRefresh });
    expect(secrets).toEqual({ 'credential:c1:access_token': 'at-new-secret', 'credential:c1:refresh_token': 'rt-new-secret' });
    const update = calls[3].args;
    expect(update.query).toBe(UPDATE_SIGN_IN);
    expect(update.values).toEqual([
      'credential:c1:access_token',
      'credential:c1:refresh_token',
      1_700_003_600_000,
      1_700_000_000_000,
      'c1',
    ]);
    for (const s of ['at-new-secret', 'rt-new-secret', oldRefresh]) expect(JSON.stringify(update)).not.toContain(s);
  });

  it('keeps the old refresh token when the service did not rotate it', async () => {
    const { deps, calls, secrets } = refreshDeps({ success: true, access_token: 'at-new', expires_at: null, error: null });
    await refreshSignIn(deps, stored);
    expect(secrets['credential:c1:refresh_token']).toBe(oldRefresh);
    expect(calls.filter((c) => c.command === 'vault.storeSecret')).toHaveLength(1);
    expect(calls[calls.length - 1].args.values).toEqual([
      'credential:c1:access_token',
      'credential:c1:refresh_token',
      null,
      1_700_000_000_000,
      'c1',
    ]);
  });

  it('gives a row without an access-token reference one, and names it in the row', async () => {
    const { deps, calls, secrets } = refreshDeps({ success: true, access_token: 'at-new', expires_at: 1_700_003_600, error: null });
    await refreshSignIn(deps, { ...stored, vaultRef: '' });
    expect(secrets['credential:c1:access_token']).toBe('at-new');
    expect((calls[calls.length - 1].args.values as unknown[])[0]).toBe('credential:c1:access_token');
  });

  it('changes nothing when OpenAI refuses the refresh token', async () => {
    const error = 'Refresh failed (401 Unauthorized): {"error":"invalid_grant"}';
    const { deps, calls } = refreshDeps({ success: false, access_token: null, expires_at: null, error });
    const failure = await refreshSignIn(deps, stored).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(RefreshError);
    expect((failure as RefreshError).message).toBe('OpenAI no longer accepts the saved sign-in. Sign in with OpenAI again.');
    expect((failure as RefreshError).details).toBe(error);
    expect(calls.map((c) => c.command)).toEqual(['refresh_openai_token']);
  });

  it('asks for a new sign-in when the vault holds no refresh token', async () => {
    const { deps, calls } = refreshDeps({ success: true, access_token: 'x', expires_at: 1, error: null }, {});
    await expect(refreshSignIn(deps, stored)).rejects.toThrow('The vault holds no refresh token');
    expect(calls).toEqual([]);
  });
});

describe('refreshFailureText', () => {
  it.each([
    [null, 'OpenAI answered without a new access token. Sign in with OpenAI again.'],
    ['Refresh failed (400 Bad Request): invalid_grant', 'OpenAI no longer accepts the saved sign-in. Sign in with OpenAI again.'],
    ['Refresh failed (503 Service Unavailable): ', 'OpenAI could not refresh the sign-in just now. Try again in a moment.'],
    ['Refresh request failed: dns error', 'Could not reach OpenAI. Check the connection and try again.'],
    ['Failed to parse refresh response: eof', 'OpenAI answered something that could not be read. Try again, or sign in with OpenAI again.'],
  ])('%s', (error, text) => {
    expect(refreshFailureText(error)).toBe(text);
  });
});

import { describe, expect, it } from 'vitest';
import {
  attachAwsProfile,
  attachDetectedLogin,
  createIdentity,
  detectedLogins,
  INSERT_CREDENTIAL,
  saveCredential,
  type AccountsDeps,
  type AllDetections,
} from '../src/lib/accounts';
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
    expect(detectedLogins(all).map((l) => [l.tool, l.detected, l.account])).toEqual([
      ['claude', true, 'c@x · Org'],
      ['codex', true, 'acc'],
      ['cursor', false, null],
      ['opencode', true, 'anthropic'],
    ]);
  });
});

import { describe, expect, it } from 'vitest';
import type { Invoke } from '../src/lib/commands';
import { envProblem } from '../src/lib/agentIdentity';
import { createVault } from '../src/lib/plugins/vault';
import {
  followUpLine,
  namedFrom,
  panelResumeLine,
  resumeIdentityId,
  sessionEnvironment,
  sessionIdentityOf,
  type SessionIdentity,
} from '../src/lib/sessionIdentity';

const NO_CREDENTIAL = 'No anthropic credential on this identity — using system default';
const KEY = { ANTHROPIC_API_KEY: '__vault__:credential:c1:api_key' };
const FOLDER = { CLAUDE_CONFIG_DIR: '/logins/a' };

// A core whose identities are `identities`, answering `answer` for every
// resolve_identity_env; its vault opens with any passphrase and holds sk-1.
function core(answer: { env: Record<string, string>; warnings: string[] }, identities = ['id-a']) {
  const calls: string[] = [];
  const invoke = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push(command);
    if (command === 'plugin:sql|select') return identities.includes((args.values as string[])[0]) ? [{ id: 'x' }] : [];
    if (command === 'resolve_identity_env') return answer;
    if (command === 'plugin:vault|get_store_record') return args.key === 'credential:c1:api_key' ? 'sk-1' : null;
    return null;
  }) as unknown as Invoke;
  return { invoke, calls };
}

const a: SessionIdentity = { kind: 'identity', id: 'id-a', name: 'Work' };

describe('the environment a recorded session resumes with', () => {
  it.each([
    ['its login folder', a, { env: FOLDER, warnings: [] }, true, { kind: 'ready', env: FOLDER, warnings: [] }],
    ['its key from the open vault', a, { env: KEY, warnings: [] }, true,
      { kind: 'ready', env: { ANTHROPIC_API_KEY: 'sk-1' }, warnings: [] }],
    // The core would let the tool run under its own login: another account.
    ['its credential for the tool removed', a, { env: {}, warnings: [NO_CREDENTIAL] }, true,
      { kind: 'uncredentialed', warning: NO_CREDENTIAL }],
    ['a credential the core cannot pass on', a, { env: {}, warnings: ['Unknown auth type: oauth'] }, true,
      { kind: 'uncredentialed', warning: 'Unknown auth type: oauth' }],
    ['its key, the vault locked', a, { env: KEY, warnings: [] }, false,
      { kind: 'locked', variables: ['ANTHROPIC_API_KEY'], warnings: [] }],
    ['its key gone from the vault', a, { env: { ANTHROPIC_API_KEY: '__vault__:credential:c9:api_key' }, warnings: [] }, true,
      { kind: 'missing', variable: 'ANTHROPIC_API_KEY', ref: 'credential:c9:api_key', warnings: [] }],
    ['its identity deleted', { kind: 'identity', id: 'id-gone', name: null }, { env: FOLDER, warnings: [] }, true, { kind: 'gone' }],
    ['started under none', { kind: 'none' }, { env: FOLDER, warnings: [NO_CREDENTIAL] }, true, { kind: 'ready', env: {}, warnings: [] }],
  ] as const)('%s', async (_, identity, answer, unlocked, expected) => {
    const { invoke, calls } = core({ env: { ...answer.env }, warnings: [...answer.warnings] });
    const vault = createVault(invoke);
    if (unlocked) await vault.unlock('pass');
    calls.length = 0;
    expect(await sessionEnvironment({ invoke, vault }, identity as SessionIdentity, 'claude')).toEqual(expected);
    // None recorded: nothing is asked.
    if (identity.kind === 'none') expect(calls).toEqual([]);
  });

  it('says why nothing was resumed, with the way to mend it', () => {
    const text = envProblem({ kind: 'uncredentialed', warning: NO_CREDENTIAL }, 'Work', 'panel');
    expect(text).toBe(
      'Work holds no credential this tool can run under any more, so the session was not resumed under the tool’s own login in its place. Add the credential again on the Accounts page, then press Resume again.',
    );
    expect(envProblem({ kind: 'gone' }, 'Work', 'panel')).toBe(
      'Work was deleted, so the session was not resumed under another account. Start the agent afresh under the identity you choose.',
    );
    expect(envProblem({ kind: 'locked', variables: ['ANTHROPIC_API_KEY'], warnings: [] }, 'Work', 'panel')).toContain('then press Resume again.');
  });
});

describe('which identity the panel resumes under', () => {
  const work = { id: 'id-a', name: 'Work' };
  const home = { id: 'id-b', name: 'Home' };
  it.each([
    ['recorded A, A chosen', 'id-a', work, 'id-a', 'It resumes under the identity Work, as it ran.'],
    ['recorded A, B chosen: A wins', 'id-a', home, 'id-a',
      'It resumes under the identity Work, as it ran, not under Home chosen above: a session stays with the account it ran under.'],
    ['recorded A, None chosen', 'id-a', null, 'id-a',
      'It resumes under the identity Work, as it ran, not with None chosen above: a session stays with the account it ran under.'],
    ['recorded none, B chosen', '', home, null,
      'It ran with no identity and resumes the same way (the tool’s own login), not under Home chosen above: a session stays with the account it ran under.'],
    ['recorded none, None chosen', '', null, null, 'It ran with no identity and resumes the same way (the tool’s own login).'],
    ['recorded A, since deleted', 'id-gone', home, 'id-gone',
      'The identity it ran under was deleted: Resume will not start it under another account.'],
    ['not recorded: as before, the chosen one', null, home, 'id-b',
      'No identity was recorded with this session: it resumes under the identity chosen above (Home).'],
    ['not recorded, None chosen', null, null, null,
      'No identity was recorded with this session: it resumes under the identity chosen above (None: the tool’s own login).'],
  ] as const)('%s', (_, column, chosen, under, line) => {
    const recorded = namedFrom(column, [work, home]);
    expect(resumeIdentityId(recorded, chosen?.id ?? null)).toBe(under);
    expect(panelResumeLine(recorded, chosen)).toBe(line);
  });

  it('reads the column as the banner does', () => {
    expect(sessionIdentityOf(null, null)).toEqual({ kind: 'unrecorded' });
    expect(sessionIdentityOf('', 'x')).toEqual({ kind: 'none' });
    expect(sessionIdentityOf('id-a', 'Work')).toEqual({ kind: 'identity', id: 'id-a', name: 'Work' });
  });
});

describe('which identity the headless run continues under', () => {
  const work = { id: 'id-a', name: 'Work' };
  const home = { id: 'id-b', name: 'Home' };
  it.each([
    ['ran under A, A chosen: nothing to say', 'id-a', work, 'id-a', null],
    ['ran under A, B chosen: A wins', 'id-a', home, 'id-a',
      'Continue session goes on under the identity Work, as the run did, not under Home chosen above: a session stays with the account it ran under.'],
    ['ran under A, None chosen', 'id-a', null, 'id-a',
      'Continue session goes on under the identity Work, as the run did, not with None chosen above: a session stays with the account it ran under.'],
    ['ran with none, B chosen', '', home, null,
      'The run had no identity, so Continue session goes on the same way (the tool’s own login), not under Home chosen above: a session stays with the account it ran under.'],
    ['ran with none, None chosen', '', null, null, null],
    // Continue session is disabled then, with the reason.
    ['ran under A, since deleted', 'id-gone', home, 'id-gone', null],
    ['not recorded: the chosen one, as before', null, home, 'id-b', null],
  ] as const)('%s', (_, column, chosen, under, line) => {
    const recorded = namedFrom(column, [work, home]);
    expect(resumeIdentityId(recorded, chosen?.id ?? null)).toBe(under);
    expect(followUpLine(recorded, chosen)).toBe(line);
  });

  it('says why the follow-up did not start, naming the button to press again', () => {
    const gone = envProblem({ kind: 'gone' }, 'Work', 'follow-up');
    expect(gone).toBe(
      'Work was deleted, so the session was not continued under another account. Start the agent afresh under the identity you choose.',
    );
    expect(envProblem({ kind: 'uncredentialed', warning: NO_CREDENTIAL }, 'Work', 'follow-up')).toBe(
      'Work holds no credential this tool can run under any more, so the session was not continued under the tool’s own login in its place. Add the credential again on the Accounts page, then press Continue session again.',
    );
    expect(envProblem({ kind: 'locked', variables: ['K'], warnings: [] }, 'Work', 'follow-up')).toContain('then press Continue session again.');
    expect(envProblem({ kind: 'missing', variable: 'K', ref: 'r', warnings: [] }, 'Work', 'follow-up')).toContain(
      ', then press Continue session again.',
    );
  });
});

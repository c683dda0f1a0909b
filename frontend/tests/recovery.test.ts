import { describe, expect, it } from 'vitest';
import type { Invoke } from '../src/lib/commands';
import {
  checkpointChange,
  createRecovery,
  identityLine,
  isInterrupted,
  resumeEnvironment,
  resumeRequest,
  RUN_STATE,
  type InterruptedWorkstream,
} from '../src/lib/recovery';
import { createStore } from '../src/lib/store';
import { createVault } from '../src/lib/plugins/vault';

type Row = Record<string, string | number | null>;
type Call = { command: string; args: Record<string, unknown> };

// A fake core: workstream rows answered by a tiny evaluator of the two
// selects the module makes, and an in-memory key-value store per run.
function fakeCore(rows: Row[], opts: { repoPresent?: boolean } = {}) {
  const calls: Call[] = [];
  const stores = new Map<string, number>();
  const data = new Map<number, Record<string, unknown>>();
  const invoke = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    switch (command) {
      case 'plugin:store|get_store':
        return stores.get(args.path as string) ?? null;
      case 'plugin:store|load': {
        const rid = stores.size + 1;
        stores.set(args.path as string, rid);
        data.set(rid, {});
        return rid;
      }
      case 'plugin:store|set':
        data.get(args.rid as number)![args.key as string] = args.value;
        return null;
      case 'plugin:store|get': {
        const d = data.get(args.rid as number)!;
        const key = args.key as string;
        return [d[key] ?? null, key in d];
      }
      case 'plugin:sql|select': {
        const q = args.query as string;
        const values = (args.values as string[]) ?? [];
        if (q.includes('id IN')) return rows.filter((r) => r.status === 'active' && values.includes(r.id as string));
        return rows;
      }
      case 'check_git_repo':
        return { is_git_repo: opts.repoPresent ?? true, has_commits: true };
      case 'reopen_worktree':
        return { path: 'x', branchName: args.branchName };
      default:
        return { rowsAffected: 1, lastInsertId: 0 };
    }
  }) as unknown as Invoke;
  return { calls, invoke };
}

const row = (id: string, status: string, heartbeat: number | null, extra: Row = {}): Row => ({
  id,
  name: `ws-${id}`,
  status,
  worktree_path: `/p/.vantorel/worktrees/ws-${id}`,
  branch_name: `vantorel/ws-${id}`,
  agent_cli: 'claude',
  cli_session_id: null,
  last_heartbeat_at: heartbeat,
  ...extra,
});

describe('which workstreams the last run left running', () => {
  it.each([
    ['active with a heartbeat', 'active', 1_700_000_000_000, true],
    ['active without a heartbeat', 'active', null, false],
    ['paused with a heartbeat', 'paused', 1_700_000_000_000, false],
    ['paused without a heartbeat', 'paused', null, false],
    ['complete with a heartbeat', 'complete', 5, false],
    ['archived with a heartbeat', 'archived', 5, false],
    ['error with a heartbeat', 'error', 5, false],
    ['active with a heartbeat of 0', 'active', 0, true],
  ])('%s', (_name, status, heartbeat, expected) => {
    expect(isInterrupted({ id: 'w', status, lastHeartbeatAt: heartbeat })).toBe(expected);
  });

  it('decides on the first page of a run and gives a reload of the page the same list', async () => {
    const rows = [row('a', 'active', 10), row('b', 'active', null), row('c', 'paused', 10)];
    const core = fakeCore(rows);
    const first = await createRecovery(core.invoke).find();
    expect(first.map((w) => w.id)).toEqual(['a']);
    // The same run stamps heartbeats on every active row meanwhile: a reload
    // must not take those for a crash.
    rows[1].last_heartbeat_at = 20;
    rows[0].last_heartbeat_at = 20;
    const again = await createRecovery(core.invoke).find();
    expect(again.map((w) => w.id)).toEqual(['a']);
    // The run's list lives in a store that is never saved to disk.
    const load = core.calls.find((c) => c.command === 'plugin:store|load');
    expect(load?.args).toEqual({ path: RUN_STATE, options: { autoSave: false } });
    expect(core.calls.some((c) => c.command === 'plugin:store|save')).toBe(false);
  });

  it('drops a paused workstream from the list of the run, with bound values only', async () => {
    const core = fakeCore([row("x' OR '1'='1", 'active', 10), row('y', 'active', 10)]);
    const recovery = createRecovery(core.invoke);
    await recovery.find();
    await recovery.markPaused("x' OR '1'='1");
    const update = core.calls.find((c) => c.command === 'plugin:sql|execute')!;
    expect(update.args.query).toContain("SET status = 'paused', pty_session_id = NULL, last_heartbeat_at = NULL");
    expect(update.args.query).not.toContain("OR '1'");
    expect(update.args.values).toEqual([expect.any(Number), "x' OR '1'='1"]);
    expect(core.calls.some((c) => c.command === 'checkpoint_unregister_worktree')).toBe(true);
    // A reload of the page now finds only the other one.
    const again = await createRecovery(core.invoke).find();
    expect(again.map((w) => w.id)).toEqual(['y']);
  });
});

const interrupted = (over: Partial<InterruptedWorkstream> = {}): InterruptedWorkstream => ({
  id: 'w1',
  name: 'fix',
  worktreePath: '/p/.vantorel/worktrees/fix',
  branchName: 'vantorel/fix',
  agentCli: 'claude',
  cliSessionId: 'abc-123',
  identity: { kind: 'unrecorded' },
  lastHeartbeatAt: 1,
  ...over,
});

describe('resuming', () => {
  it('continues the captured tool session, or starts nothing without one', () => {
    expect(resumeRequest(interrupted(), { CLAUDE_CONFIG_DIR: '/c' })).toEqual({
      command: 'resume_terminal_agent',
      args: {
        workstreamId: 'w1',
        agentCli: 'claude',
        worktreePath: '/p/.vantorel/worktrees/fix',
        env: { CLAUDE_CONFIG_DIR: '/c' },
        cliSessionId: 'abc-123',
      },
    });
    expect(resumeRequest(interrupted({ cliSessionId: null }), {})).toBeNull();
    expect(resumeRequest(interrupted({ agentCli: null }), {})).toBeNull();
  });

  it.each([
    [true, 'present', []],
    [false, 'reopened', [{ projectPath: '/p', slug: 'fix', branchName: 'vantorel/fix' }]],
  ])('worktree present=%s: %s', async (present, outcome, reopens) => {
    const core = fakeCore([], { repoPresent: present });
    expect(await createRecovery(core.invoke).ensureWorktree(interrupted(), '/p')).toBe(outcome);
    expect(core.calls.filter((c) => c.command === 'reopen_worktree').map((c) => c.args)).toEqual(reopens);
  });

  it.each([
    ['an identity', 'id-1', 'id-1'],
    ['none', null, ''],
  ])('keeps a captured session id with its workstream, tool and identity (%s)', async (_, identityId, stored) => {
    const core = fakeCore([]);
    await createRecovery(core.invoke).rememberToolSession('w1', 'sess-9', { tool: 'codex', identityId });
    const update = core.calls.find((c) => c.command === 'plugin:sql|execute')!;
    expect(update.args.query).toBe(
      'UPDATE workstreams SET cli_session_id = $1, agent_cli = $2, cli_session_identity = $3, updated_at = $4 WHERE id = $5',
    );
    expect(update.args.values).toEqual(['sess-9', 'codex', stored, expect.any(Number), 'w1']);
  });

  it('a capture whose start it did not see keeps the identity only for the same session id', async () => {
    const core = fakeCore([]);
    await createRecovery(core.invoke).rememberToolSession('w1', 'sess-9');
    const update = core.calls.find((c) => c.command === 'plugin:sql|execute')!;
    expect(update.args.query).toContain('cli_session_identity = CASE WHEN cli_session_id IS $1 THEN cli_session_identity END');
    expect(update.args.values).toEqual(['sess-9', expect.any(Number), 'w1']);
  });
});

// A core with one identity 'id-1' ("Work") whose environment for claude is
// `env`, and a vault holding `secrets` that opens with any passphrase.
function identityCore(env: Record<string, string>, secrets: Record<string, string | Error>, identities = ['id-1'], warnings: string[] = []) {
  const calls: Call[] = [];
  const invoke = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push({ command, args });
    switch (command) {
      case 'plugin:sql|select':
        return identities.includes((args.values as string[])[0]) ? [{ id: (args.values as string[])[0] }] : [];
      case 'resolve_identity_env':
        return { env, warnings };
      case 'plugin:vault|get_store_record': {
        const secret = secrets[args.key as string];
        if (secret instanceof Error) throw secret.message;
        return secret ?? null;
      }
      default:
        return null;
    }
  }) as unknown as Invoke;
  return { calls, invoke };
}

describe('the environment a session is resumed with', () => {
  const FOLDER = { CLAUDE_CONFIG_DIR: '/logins/work' };
  const KEY = { ANTHROPIC_API_KEY: '__vault__:credential:c1:api_key' };
  const work = { kind: 'identity', id: 'id-1', name: 'Work' } as const;
  it.each([
    ['its identity with a login folder', work, FOLDER, {}, true, { kind: 'ready', env: FOLDER, warnings: [] }, true],
    ['its identity with a key from the open vault', work, KEY, { 'credential:c1:api_key': 'sk-1' }, true,
      { kind: 'ready', env: { ANTHROPIC_API_KEY: 'sk-1' }, warnings: [] }, true],
    ['none recorded: as before, no identity', { kind: 'unrecorded' }, KEY, {}, true, { kind: 'ready', env: {}, warnings: [] }, false],
    ['started under none', { kind: 'none' }, KEY, {}, true, { kind: 'ready', env: {}, warnings: [] }, false],
    ['its identity deleted since', { kind: 'identity', id: 'id-gone', name: null }, FOLDER, {}, true, { kind: 'gone' }, false],
    ['the vault locked', work, KEY, { 'credential:c1:api_key': 'sk-1' }, false,
      { kind: 'locked', variables: ['ANTHROPIC_API_KEY'], warnings: [] }, true],
    ['the vault without the key', work, KEY, {}, true,
      { kind: 'missing', variable: 'ANTHROPIC_API_KEY', ref: 'credential:c1:api_key', warnings: [] }, true],
    ['the vault refusing', work, KEY, { 'credential:c1:api_key': new Error('vault is locked') }, true,
      { kind: 'failed', error: 'vault is locked' }, true],
  ] as const)('%s', async (_, identity, env, secrets, unlocked, expected, resolves) => {
    const core = identityCore(env, secrets as Record<string, string | Error>);
    const vault = createVault(core.invoke);
    if (unlocked) await vault.unlock('pass');
    const outcome = await resumeEnvironment({ invoke: core.invoke, vault }, interrupted({ identity }));
    expect(outcome).toEqual(expected);
    const resolved = core.calls.filter((c) => c.command === 'resolve_identity_env').map((c) => c.args);
    expect(resolved).toEqual(resolves ? [{ identityId: 'id-1', agentCli: 'claude', credentialId: null }] : []);
    // Only a ready environment makes a request; the rest start nothing.
    if (outcome.kind === 'ready') expect(resumeRequest(interrupted({ identity }), outcome.env)?.args).toMatchObject({ env: outcome.env });
  });

  it('refuses an identity whose credential for the tool was removed, not falling back to the tool’s own login', async () => {
    const warning = 'No anthropic credential on this identity — using system default';
    const core = identityCore({}, {}, ['id-1'], [warning]);
    const outcome = await resumeEnvironment({ invoke: core.invoke, vault: createVault(core.invoke) }, interrupted({ identity: work }));
    expect(outcome).toEqual({ kind: 'uncredentialed', warning });
  });

  it('finds the identity a row recorded, and says which Resume uses', async () => {
    const rows = [
      row('old', 'active', 1),
      row('none', 'active', 1, { cli_session_identity: '', cli_session_id: 's1' }),
      row('work', 'active', 1, { cli_session_identity: 'id-1', identity_name: 'Work', cli_session_id: 's2' }),
      row('gone', 'active', 1, { cli_session_identity: 'id-9', identity_name: null, cli_session_id: 's3' }),
    ];
    const found = await createRecovery(fakeCore(rows).invoke).find();
    expect(found.map((w) => w.identity)).toEqual([
      { kind: 'unrecorded' },
      { kind: 'none' },
      { kind: 'identity', id: 'id-1', name: 'Work' },
      { kind: 'identity', id: 'id-9', name: null },
    ]);
    expect(found.map(identityLine)).toEqual([
      'No identity was recorded with this session: it resumes with no identity (the tool’s own login).',
      'It ran with no identity and resumes the same way (the tool’s own login).',
      'It resumes under the identity Work, as it ran.',
      'The identity it ran under was deleted: Resume will not start it under another account.',
    ]);
  });
});

describe('the checkpoint service follows the workstreams in use', () => {
  it.each([
    [true, 0, 'checkpoint_stop'],
    [true, 2, null],
    [false, 1, 'checkpoint_start'],
    [false, 0, null],
  ] as const)('running=%s in use=%s: %s', (running, inUse, change) => {
    expect(checkpointChange(running, inUse)).toBe(change);
  });
});

describe('the store shows interrupted rows', () => {
  it('as interrupted while listed, as stored otherwise', async () => {
    const rows = [row('a', 'active', 1), row('b', 'active', null), row('c', 'paused', 1)].map((r) => ({ ...r, project_id: 'p' }));
    const { invoke } = fakeCore(rows);
    const store = createStore(invoke);
    store.setInterrupted(['a', 'c']);
    expect((await store.workstreams()).map((w) => w.status)).toEqual(['interrupted', 'active', 'paused']);
    store.setInterrupted([]);
    expect((await store.workstreams()).map((w) => w.status)).toEqual(['active', 'active', 'paused']);
  });
});

import { describe, expect, it } from 'vitest';
import type { Invoke } from '../src/lib/commands';
import {
  checkpointChange,
  createRecovery,
  isInterrupted,
  resumeRequest,
  RUN_STATE,
  type InterruptedWorkstream,
} from '../src/lib/recovery';
import { createStore } from '../src/lib/store';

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
  lastHeartbeatAt: 1,
  ...over,
});

describe('resuming', () => {
  it('continues the captured tool session, or starts nothing without one', () => {
    expect(resumeRequest(interrupted())).toEqual({
      command: 'resume_terminal_agent',
      args: { workstreamId: 'w1', agentCli: 'claude', worktreePath: '/p/.vantorel/worktrees/fix', env: {}, cliSessionId: 'abc-123' },
    });
    expect(resumeRequest(interrupted({ cliSessionId: null }))).toBeNull();
    expect(resumeRequest(interrupted({ agentCli: null }))).toBeNull();
  });

  it.each([
    [true, 'present', []],
    [false, 'reopened', [{ projectPath: '/p', slug: 'fix', branchName: 'vantorel/fix' }]],
  ])('worktree present=%s: %s', async (present, outcome, reopens) => {
    const core = fakeCore([], { repoPresent: present });
    expect(await createRecovery(core.invoke).ensureWorktree(interrupted(), '/p')).toBe(outcome);
    expect(core.calls.filter((c) => c.command === 'reopen_worktree').map((c) => c.args)).toEqual(reopens);
  });

  it('keeps a captured session id with its workstream', async () => {
    const core = fakeCore([]);
    await createRecovery(core.invoke).rememberToolSession('w1', 'sess-9', 'codex');
    const update = core.calls.find((c) => c.command === 'plugin:sql|execute')!;
    expect(update.args.query).toBe('UPDATE workstreams SET cli_session_id = $1, agent_cli = $2, updated_at = $3 WHERE id = $4');
    expect(update.args.values).toEqual(['sess-9', 'codex', expect.any(Number), 'w1']);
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

// Workstreams that the last run left without its exit clean-up. A clean exit
// pauses every active row and clears its heartbeat, so an active row that
// still has one at start was running when the application died.
//
// The decision is made once per run of the application, before the
// checkpoint service stamps new heartbeats, and kept in a key-value store
// that is never written to disk: a reload of the page in the same run finds
// the same list instead of taking its own heartbeats for a crash.
import type { Invoke } from './commands';
import type { SqlRow } from './records';
import { DB } from './store';
import type { AgentTool } from './agentTerminal';
import type { SpawnRequest } from './terminalSession';
import type { AgentEnv, EnvDeps } from './agentIdentity';
import { sessionEnvironment, sessionIdentityOf, type SessionIdentity } from './sessionIdentity';

export const RUN_STATE = 'run-state.json';
const KEY = 'interrupted';

export interface RecoveryRow {
  id: string;
  status: string;
  lastHeartbeatAt: number | null;
}

export interface InterruptedWorkstream {
  id: string;
  name: string;
  worktreePath: string;
  branchName: string;
  agentCli: AgentTool | null;
  cliSessionId: string | null;
  identity: SessionIdentity;
  lastHeartbeatAt: number;
}

const TOOLS: AgentTool[] = ['claude', 'codex', 'cursor', 'opencode'];

export function isInterrupted(row: RecoveryRow): boolean {
  return row.status === 'active' && row.lastHeartbeatAt !== null;
}

const text = (v: SqlRow[string]) => (typeof v === 'string' ? v : '');
const num = (v: SqlRow[string]) => (typeof v === 'number' ? v : null);

function toInterrupted(r: SqlRow): InterruptedWorkstream {
  const tool = text(r.agent_cli) as AgentTool;
  return {
    id: text(r.id),
    name: text(r.name),
    worktreePath: text(r.worktree_path),
    branchName: text(r.branch_name),
    agentCli: TOOLS.includes(tool) ? tool : null,
    cliSessionId: text(r.cli_session_id) || null,
    identity: sessionIdentityOf(r.cli_session_identity, typeof r.identity_name === 'string' ? r.identity_name : null),
    lastHeartbeatAt: num(r.last_heartbeat_at) ?? 0,
  };
}

// The worktree folder's name, which reopen_worktree is given.
function slugOf(worktreePath: string): string {
  const path = worktreePath.replace(/\/+$/, '');
  return path.slice(path.lastIndexOf('/') + 1);
}

// Whether a tool session was captured that a terminal can continue.
export function canResume(w: InterruptedWorkstream): w is InterruptedWorkstream & { agentCli: AgentTool; cliSessionId: string } {
  return !!w.cliSessionId && !!w.agentCli;
}

// The request that continues the tool's own session in a terminal, with
// the environment of the identity it ran under; null when no session of a
// tool that can resume was captured.
export function resumeRequest(w: InterruptedWorkstream, env: Record<string, string>): SpawnRequest | null {
  if (!canResume(w)) return null;
  return {
    command: 'resume_terminal_agent',
    args: { workstreamId: w.id, agentCli: w.agentCli, worktreePath: w.worktreePath, env, cliSessionId: w.cliSessionId },
  };
}

// The environment the session is resumed with: that of the identity it was
// started under, as the panel's Resume gets it; none recorded or none used,
// an empty one.
export async function resumeEnvironment(deps: EnvDeps, w: InterruptedWorkstream): Promise<AgentEnv> {
  if (!w.agentCli) return { kind: 'ready', env: {}, warnings: [] };
  return sessionEnvironment(deps, w.identity, w.agentCli);
}

// Which identity Resume uses, in words.
export function identityLine(w: InterruptedWorkstream): string {
  switch (w.identity.kind) {
    case 'unrecorded':
      return 'No identity was recorded with this session: it resumes with no identity (the tool’s own login).';
    case 'none':
      return 'It ran with no identity and resumes the same way (the tool’s own login).';
    case 'identity':
      return w.identity.name === null
        ? 'The identity it ran under was deleted: Resume will not start it under another account.'
        : `It resumes under the identity ${w.identity.name}, as it ran.`;
  }
}

// Whether the checkpoint service should run: only while some workstream is
// in use. Answers the command that brings it there, or null.
export function checkpointChange(running: boolean, inUse: number): 'checkpoint_start' | 'checkpoint_stop' | null {
  if (inUse > 0 && !running) return 'checkpoint_start';
  if (inUse === 0 && running) return 'checkpoint_stop';
  return null;
}

const COLUMNS =
  'w.id, w.name, w.status, w.worktree_path, w.branch_name, w.agent_cli, w.cli_session_id, w.cli_session_identity, ' +
  'w.last_heartbeat_at, i.name AS identity_name FROM workstreams w LEFT JOIN identities i ON i.id = w.cli_session_identity';

export function createRecovery(invoke: Invoke) {
  const select = (query: string, values: Array<string | number | null> = []) =>
    invoke('plugin:sql|select', { db: DB, query, values });
  const execute = (query: string, values: Array<string | number | null>) =>
    invoke('plugin:sql|execute', { db: DB, query, values });

  // The store of this run, and whether this call opened it (the first page).
  async function runState(): Promise<{ rid: number; first: boolean }> {
    const known = await invoke('plugin:store|get_store', { path: RUN_STATE });
    if (known !== null) return { rid: known, first: false };
    return { rid: await invoke('plugin:store|load', { path: RUN_STATE, options: { autoSave: false } }), first: true };
  }

  async function keep(rid: number, ids: string[]) {
    await invoke('plugin:store|set', { rid, key: KEY, value: ids });
  }

  async function rowsOf(ids: string[]): Promise<InterruptedWorkstream[]> {
    if (ids.length === 0) return [];
    const marks = ids.map((_, i) => `$${i + 1}`).join(', ');
    const rows = await select(`SELECT ${COLUMNS} WHERE w.status = 'active' AND w.id IN (${marks})`, ids);
    return rows.map(toInterrupted);
  }

  async function forget(id: string) {
    const { rid } = await runState();
    const [value] = await invoke('plugin:store|get', { rid, key: KEY });
    const ids = Array.isArray(value) ? value.filter((x): x is string => typeof x === 'string') : [];
    await keep(
      rid,
      ids.filter((x) => x !== id),
    );
  }

  return {
    // Call after the database is loaded and before the checkpoint service
    // starts: its first pass stamps every active row.
    async find(): Promise<InterruptedWorkstream[]> {
      const { rid, first } = await runState();
      if (first) {
        const rows = await select(`SELECT ${COLUMNS} ORDER BY w.created_at`);
        const found = rows
          .filter((r) => isInterrupted({ id: text(r.id), status: text(r.status), lastHeartbeatAt: num(r.last_heartbeat_at) }))
          .map(toInterrupted);
        await keep(
          rid,
          found.map((w) => w.id),
        );
        return found;
      }
      const [value] = await invoke('plugin:store|get', { rid, key: KEY });
      return rowsOf(Array.isArray(value) ? value.filter((x): x is string => typeof x === 'string') : []);
    },

    // The tool's own session id, kept with the workstream for a later
    // resume; with the tool, also the identity it runs under ('' for none).
    // Without them a new id forgets the identity kept for the one before:
    // the view that started it writes it, and until then none is known.
    async rememberToolSession(workstreamId: string, cliSessionId: string, started?: { tool: AgentTool; identityId: string | null }) {
      if (started) {
        await execute(
          'UPDATE workstreams SET cli_session_id = $1, agent_cli = $2, cli_session_identity = $3, updated_at = $4 WHERE id = $5',
          [cliSessionId, started.tool, started.identityId ?? '', Date.now(), workstreamId],
        );
      } else {
        await execute(
          'UPDATE workstreams SET cli_session_identity = CASE WHEN cli_session_id IS $1 THEN cli_session_identity END, ' +
            'cli_session_id = $1, updated_at = $2 WHERE id = $3',
          [cliSessionId, Date.now(), workstreamId],
        );
      }
    },

    // Puts the worktree back when its folder is gone; answers its path.
    async ensureWorktree(w: InterruptedWorkstream, projectPath: string): Promise<'present' | 'reopened'> {
      const repo = await invoke('check_git_repo', { path: w.worktreePath });
      if (repo.is_git_repo) return 'present';
      await invoke('reopen_worktree', { projectPath, slug: slugOf(w.worktreePath), branchName: w.branchName });
      return 'reopened';
    },

    // In use again: checkpoints resume for its worktree.
    async resumed(w: InterruptedWorkstream) {
      await invoke('checkpoint_register_worktree', { workstreamId: w.id, worktreePath: w.worktreePath });
      await forget(w.id);
    },

    async markPaused(id: string) {
      await execute(
        "UPDATE workstreams SET status = 'paused', pty_session_id = NULL, last_heartbeat_at = NULL, updated_at = $1 WHERE id = $2 AND status = 'active'",
        [Date.now(), id],
      );
      await invoke('checkpoint_unregister_worktree', { workstreamId: id });
      await forget(id);
    },
  };
}

export type Recovery = ReturnType<typeof createRecovery>;

// The page's current list, shared by the start-up code that finds it and the
// banner that offers what to do with each.
export function createBoard() {
  let list: InterruptedWorkstream[] = [];
  const listeners = new Set<() => void>();
  return {
    get: () => list,
    set(next: InterruptedWorkstream[]) {
      list = next;
      listeners.forEach((l) => l());
    },
    drop(id: string) {
      this.set(list.filter((w) => w.id !== id));
    },
    subscribe(l: () => void) {
      listeners.add(l);
      return () => void listeners.delete(l);
    },
  };
}

export const interruptedBoard = createBoard();

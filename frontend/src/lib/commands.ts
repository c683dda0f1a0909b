// Every command the page may call: name -> arguments -> answer, and every
// event it may listen to -> payload. Own commands go by bare name, plugin
// commands as "plugin:NAME|command". Only commands the core implements are
// listed; the rest of its table answers "not implemented" and gets an entry
// when it gets a body.
import type {
  BranchHistory,
  BranchHistoryCommit,
  ChangedFile,
  DefaultBranchHistory,
  DiffStats,
  GitOpResult,
  PtyExitEvent,
  PreflightResult,
  PtyOutputEvent,
  PushResult,
  QueryResult,
  RebaseResult,
  SqlParam,
  SqlRow,
  StashEntry,
  WorktreeChanges,
} from './records';
import type { CliInfo, HookEvent, SessionEvent, SpawnAgentArgs } from './agentRecords';
import type { DevServerConfig, DevServerErrorEvent, DevServerEvent } from './devServer';
import type { HealthStatus, InstallResult, ProjectResourceScan, SlashCommand } from './projectTools';

export interface Signature<Args, Result> {
  readonly args: Args;
  readonly result: Result;
}

// The values are empty: they exist so the names can be listed at run time
// (and checked against the core's table); the types carry the contract.
function command<Args extends object, Result>(): Signature<Args, Result> {
  return {} as Signature<Args, Result>;
}

type NoArgs = Record<string, never>;
type Worktree = { worktreePath: string };
type WorktreeFile = { worktreePath: string; filePath: string };
type Project = { projectPath: string };
type ProjectBranch = Project & { branchName: string };
type Session = { sessionId: string };
type DevServerErrors = {
  errors: Array<{ count: number; firstSeen: string; lastSeen: string; message: string; severity: 'error' | 'warning' }>;
  projectId: string;
  status: 'running';
  summary: string;
};
type Statement = { db: string; query: string; values: SqlParam[] };
type EventArg = { event: string };

export const commands = {
  // Terminal sessions
  pty_spawn: command<{ workstreamId: string; worktreePath: string }, string>(),
  pty_spawn_command: command<
    { sessionKey: string; program: string; args: string[]; cwd: string; cols?: number | null; rows?: number | null },
    string
  >(),
  pty_write: command<Session & { data: string }, null>(),
  pty_resize: command<Session & { cols: number; rows: number }, null>(),
  pty_kill: command<Session, null>(),
  pty_list_sessions: command<NoArgs, string[]>(),

  // Agent runs
  spawn_agent: command<SpawnAgentArgs, string>(),
  kill_agent: command<Session, null>(),
  cleanup_session_hooks: command<Session, null>(),
  detect_clis: command<NoArgs, CliInfo[]>(),
  // Dev servers; the project id names the server in every event
  detect_dev_server: command<{ path: string }, DevServerConfig | null>(),
  start_dev_server: command<{ projectId: string; command: string; cwd: string }, null>(),
  stop_dev_server: command<{ projectId: string }, null>(),
  get_dev_server_errors: command<
    { projectId?: string | null; severity?: 'error' | 'warning' | null; sinceMinutes?: number | null },
    { devServers: DevServerErrors[] }
  >(),
  set_error_monitoring: command<{ enabled: boolean }, null>(),
  open_preview_window: command<{ label: string; url: string; title: string }, null>(),
  close_preview_window: command<{ label: string }, null>(),

  // Git
  get_worktree_changes: command<Worktree, WorktreeChanges>(),
  git_diff_stats: command<Worktree, DiffStats>(),
  git_current_branch: command<{ path: string }, string>(),
  git_commit_files: command<Worktree & { hash: string }, ChangedFile[]>(),
  git_stage_all: command<Worktree, null>(),
  git_stage_file: command<WorktreeFile, null>(),
  git_unstage_file: command<WorktreeFile, null>(),
  git_commit_staged: command<Worktree & { message: string }, string>(),
  git_stash_list: command<Worktree, StashEntry[]>(),
  git_stash_push: command<Worktree & { message?: string | null }, null>(),
  git_stash_pop: command<Worktree, null>(),
  git_fetch_all: command<Project, GitOpResult>(),
  git_pull_main: command<Project, GitOpResult>(),
  git_push_branch: command<ProjectBranch, PushResult>(),
  git_default_branch_history: command<Project & { limit: number }, DefaultBranchHistory>(),
  git_main_commits_since_fork: command<ProjectBranch, BranchHistoryCommit[]>(),
  git_branch_history: command<ProjectBranch, BranchHistory>(),
  git_branch_content_merged: command<ProjectBranch, boolean>(),
  git_head_hash: command<{ repoPath: string }, string>(),
  git_delete_branch: command<ProjectBranch, null>(),
  git_merge_preflight: command<ProjectBranch & Worktree, PreflightResult>(),
  git_merge: command<ProjectBranch & { worktreeSlug: string }, GitOpResult>(),
  git_squash_merge: command<ProjectBranch & { worktreeSlug: string; commitMessage: string }, GitOpResult>(),
  git_rebase_onto_main: command<Worktree, RebaseResult>(),
  git_changed_files_vs_main: command<Worktree, string[]>(),
  // Discards uncommitted changes to tracked files of the project checkout.
  git_sync_working_dir: command<Project, null>(),

  // The application's own facts
  'plugin:app|version': command<NoArgs, string>(),
  'plugin:app|name': command<NoArgs, string>(),
  'plugin:app|identifier': command<NoArgs, string>(),

  // Events: the core delivers only names the page registered
  'plugin:event|listen': command<EventArg, null>(),
  'plugin:event|unlisten': command<EventArg, null>(),
  'plugin:event|emit': command<EventArg & { payload?: unknown }, null>(),
  'plugin:event|emit_to': command<EventArg & { target: string; payload?: unknown }, null>(),

  // SQL: one connection string per database, e.g. "sqlite:vantorel.db"
  'plugin:sql|load': command<{ db: string }, string>(),
  'plugin:sql|execute': command<Statement, QueryResult>(),
  'plugin:sql|select': command<Statement, SqlRow[]>(),
  // Without db every open database closes.
  'plugin:sql|close': command<{ db?: string | null }, boolean>(),

  // Project tools: leftover resources, slash commands, agent tool install, health
  scan_project_resources: command<
    { projectPath: string; knownWorktreePaths: string[]; knownBranchNames: string[] },
    ProjectResourceScan
  >(),
  clean_stale_file: command<{ path: string }, null>(),
  remove_worktree: command<{ projectPath: string; slug: string }, null>(),
  discover_commands: command<{ projectPath: string; agentCli: string }, SlashCommand[]>(),
  install_cli: command<{ name: string }, InstallResult>(),
  health_check: command<NoArgs, HealthStatus>(),
};

export type Commands = typeof commands;
export type CommandName = keyof Commands;
export type ArgsOf<C extends CommandName> = Commands[C]['args'];
export type ResultOf<C extends CommandName> = Commands[C]['result'];

// Arguments may be left out only where every key is optional.
export type ArgsParam<C extends CommandName> = {} extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>];

// Rejects with the core's error string.
export type Invoke = <C extends CommandName>(command: C, ...args: ArgsParam<C>) => Promise<ResultOf<C>>;

export interface Events {
  'pty-output': PtyOutputEvent;
  'pty-exit': PtyExitEvent;
  'session-event': SessionEvent;
  'hook-event': HookEvent;
  'dev-server-event': DevServerEvent;
  'dev-server-error': DevServerErrorEvent;
}
export type EventName = keyof Events;

export interface AppEvent<T> {
  event: string;
  payload: T;
}
// A handler may return a promise that settles once it has handled the event
// (a terminal's output is written): the core waits for it before it counts
// the event as delivered.
export type EventHandler<T> = (event: AppEvent<T>) => unknown;
export type UnlistenFn = () => Promise<void>;

export type Listen = <E extends EventName>(event: E, handler: EventHandler<Events[E]>) => Promise<UnlistenFn>;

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
  MergeResult,
  CheckoutUpdate,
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
import type { CheckpointEvent, EnclosingRepo, FileDiff, GitRepoStatus, WorktreeInfo } from './workstreamRecords';
import type { CliInfo, HookEvent, SessionEvent, SpawnAgentArgs } from './agentRecords';
import type { DevServerConfig, DevServerErrorEvent, DevServerEvent } from './devServer';
import type { ApiKeyValidation, FetchModelsResult, OAuthRefreshResult, OAuthResult } from './credentials';
import type {
  AllDetections,
  AwsProfileDetection,
  ClaudeDetection,
  CodexDetection,
  ConfigDirDetection,
  CursorDetection,
  OpencodeDetection,
  ValidationResult,
} from './accounts';
import type {
  AttachmentPayload,
  ResolveResult,
  SessionIdCapturedEvent,
  TerminalAgentArgs,
  TranscriptAction,
} from './agentTerminal';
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

// Project files
export interface SearchMatch {
  file: string;
  line: number;
  text: string;
}
export interface EditorSettings {
  tab_size: number;
  insert_spaces: boolean;
  word_wrap: boolean;
  trim_trailing_whitespace: boolean;
  insert_final_newline: boolean;
  detected_from: 'cursor' | 'vscode' | 'none';
}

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
  pty_replay: command<Session, null>(),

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
  git_branch_merged_commits: command<ProjectBranch, number>(),
  git_head_hash: command<{ repoPath: string }, string>(),
  git_delete_branch: command<ProjectBranch, null>(),
  git_merge_preflight: command<ProjectBranch & Worktree, PreflightResult>(),
  git_merge: command<ProjectBranch & { worktreeSlug: string }, MergeResult>(),
  git_squash_merge: command<ProjectBranch & { worktreeSlug: string; commitMessage: string }, MergeResult>(),
  git_rebase_onto_main: command<Worktree, RebaseResult>(),
  git_changed_files_vs_main: command<Worktree, string[]>(),
  // Discards uncommitted changes to tracked files of the project checkout.
  git_sync_working_dir: command<Project, null>(),
  // Without `confirmed`: what the reset would replace. With it: the reset,
  // only when it replaces nothing beyond those entries, each kept beside.
  git_update_checkout: command<Project & { since?: string | null; confirmed?: string[] | null }, CheckoutUpdate>(),

  // Workstreams: worktrees, naming, file diffs, checkpoints, repository set-up
  create_worktree: command<Project & { slug: string }, WorktreeInfo>(),
  reopen_worktree: command<Project & { slug: string; branchName: string }, WorktreeInfo>(),
  remove_worktree: command<Project & { slug: string }, null>(),
  generate_workstream_name: command<{ prompt: string }, string>(),
  get_file_diff: command<WorktreeFile & { diffMode?: string | null }, FileDiff>(),
  checkpoint_start: command<NoArgs, null>(),
  checkpoint_stop: command<NoArgs, null>(),
  checkpoint_register_worktree: command<Worktree & { workstreamId: string }, null>(),
  checkpoint_unregister_worktree: command<{ workstreamId: string }, null>(),
  check_git_repo: command<{ path: string }, GitRepoStatus>(),
  enclosing_git_repo: command<{ path: string }, EnclosingRepo>(),
  init_git_repo: command<{ path: string }, null>(),
  // Answers git's commit summary, or the text that there was nothing to commit.
  git_checkpoint: command<Worktree & { message?: string | null }, string>(),
  git_status_short: command<Worktree, string>(),
  // The commits of checkpoints saved by hand, oldest first.
  git_checkpoints_by_hand: command<Worktree, string[]>(),
  // Provider accounts: key check, model lists, OpenAI sign-in and refresh
  validate_api_key: command<{ provider: string; apiKey: string }, ApiKeyValidation>(),
  fetch_provider_models: command<
    { provider: string; apiKey?: string | null; awsProfile?: string | null; awsRegion?: string | null },
    FetchModelsResult
  >(),
  list_bedrock_models: command<{ profileName: string; region: string }, string[]>(),
  start_openai_oauth: command<NoArgs, OAuthResult>(),
  refresh_openai_token: command<{ refreshToken: string }, OAuthRefreshResult>(),

  // The application's own facts
  'plugin:app|version': command<NoArgs, string>(),
  'plugin:app|name': command<NoArgs, string>(),
  'plugin:app|identifier': command<NoArgs, string>(),

  // Events: the core delivers only names the page registered
  'plugin:event|listen': command<EventArg, null>(),
  'plugin:event|unlisten': command<EventArg, null>(),
  'plugin:event|emit': command<EventArg & { payload?: unknown }, null>(),
  'plugin:event|emit_to': command<EventArg & { target: string; payload?: unknown }, null>(),

  // Project files: whole-file read and write, search, the file list, editor settings
  read_text_file: command<{ path: string }, string>(),
  write_text_file: command<{ path: string; content: string }, null>(),
  // The worktrees followed on disk (the whole set each time): "worktree-changed" tells their changes.
  // null when every path is followed; otherwise what could not be, and why.
  watch_worktrees: command<{ paths: string[] }, null | { notFollowed: { path: string; reason: string }[] }>(),
  search_in_files: command<{ path: string; query: string; maxResults?: number | null }, SearchMatch[]>(),
  list_project_files: command<{ path: string }, string[]>(),
  detect_editor_settings: command<NoArgs, EditorSettings>(),

  // SQL: one connection string per database, e.g. "sqlite:vantorel.db"
  'plugin:sql|load': command<{ db: string }, string>(),
  'plugin:sql|execute': command<Statement, QueryResult>(),
  'plugin:sql|select': command<Statement, SqlRow[]>(),
  // Without db every open database closes.
  'plugin:sql|close': command<{ db?: string | null }, boolean>(),

  // Shell plugins: vault, store, dialogs, opener, notifications, os, window, process, updater
  'plugin:app|shell_version': command<NoArgs, string>(),
  'plugin:vault|initialize': command<{ password: string }, null>(),
  'plugin:vault|create_client': command<{ client: string }, null>(),
  'plugin:vault|load_client': command<{ client: string }, null>(),
  'plugin:vault|get_store_record': command<{ client: string; key: string }, string | null>(),
  'plugin:vault|save_store_record': command<{ client: string; key: string; value: string }, null>(),
  'plugin:vault|save_secret': command<{ client: string; recordPath: string; secret: string }, null>(),
  'plugin:vault|save': command<NoArgs, null>(),
  'plugin:store|load': command<{ path: string; options?: StoreOptions }, number>(),
  'plugin:store|get_store': command<{ path: string }, number | null>(),
  'plugin:store|set': command<{ rid: number; key: string; value: unknown }, null>(),
  // [value, whether the key exists]
  'plugin:store|get': command<{ rid: number; key: string }, [unknown, boolean]>(),
  'plugin:store|has': command<{ rid: number; key: string }, boolean>(),
  'plugin:store|delete': command<{ rid: number; key: string }, boolean>(),
  'plugin:store|clear': command<{ rid: number }, null>(),
  'plugin:store|reset': command<{ rid: number }, null>(),
  'plugin:store|keys': command<{ rid: number }, string[]>(),
  'plugin:store|values': command<{ rid: number }, unknown[]>(),
  'plugin:store|entries': command<{ rid: number }, [string, unknown][]>(),
  'plugin:store|length': command<{ rid: number }, number>(),
  'plugin:store|reload': command<{ rid: number }, null>(),
  'plugin:store|save': command<{ rid: number }, null>(),
  // null when cancelled; a list when multiple
  'plugin:dialog|open': command<{ options?: OpenDialogOptions }, string | string[] | null>(),
  'plugin:dialog|save': command<{ options?: Omit<OpenDialogOptions, 'directory' | 'multiple'> }, string | null>(),
  'plugin:dialog|message': command<MessageArgs, string>(),
  'plugin:dialog|ask': command<MessageArgs, boolean>(),
  'plugin:dialog|confirm': command<MessageArgs, boolean>(),
  'plugin:opener|open_url': command<{ url: string }, null>(),
  'plugin:opener|reveal_item_in_dir': command<{ path: string }, null>(),
  'plugin:notification|notify': command<{ options: { title: string; body?: string } }, null>(),
  'plugin:notification|is_permission_granted': command<NoArgs, boolean>(),
  'plugin:notification|request_permission': command<NoArgs, 'granted'>(),
  'plugin:os|platform': command<NoArgs, string>(),
  'plugin:os|arch': command<NoArgs, string>(),
  'plugin:os|version': command<NoArgs, string>(),
  'plugin:os|locale': command<NoArgs, string | null>(),
  // Only the home folder (21) is served.
  'plugin:path|resolve_directory': command<{ directory: number }, string>(),
  'plugin:window|is_focused': command<NoArgs, boolean>(),
  'plugin:window|title': command<NoArgs, string>(),
  'plugin:window|is_visible': command<{ label: string }, boolean>(),
  'plugin:process|exit': command<{ code?: number }, null>(),
  'plugin:process|restart': command<NoArgs, null>(),
  'plugin:updater|check': command<NoArgs, UpdateInfo | null>(),
  'plugin:updater|download': command<NoArgs, { verified: boolean; size: number }>(),
  'plugin:updater|install': command<NoArgs, null>(),
  // Provider accounts: detected logins, tool logins, stored credential checks
  detect_all_logins: command<NoArgs, AllDetections>(),
  detect_claude_login: command<NoArgs, ClaudeDetection>(),
  detect_codex_login: command<NoArgs, CodexDetection>(),
  detect_cursor_login: command<NoArgs, CursorDetection>(),
  detect_opencode_login: command<NoArgs, OpencodeDetection>(),
  detect_aws_profiles: command<NoArgs, AwsProfileDetection>(),
  detect_login_from_config_dir: command<{ path: string }, ConfigDirDetection>(),
  cursor_cli_login: command<NoArgs, CursorDetection>(),
  run_opencode_auth: command<NoArgs, OpencodeDetection>(),
  validate_credential: command<{ credentialId: string }, ValidationResult>(),
  // Terminal-mode agents, identities, attachments and agent messages
  spawn_terminal_agent: command<TerminalAgentArgs, string>(),
  resume_terminal_agent: command<TerminalAgentArgs & { cliSessionId: string }, string>(),
  read_transcript_actions: command<
    { cli: string; worktreePath: string; cliSessionId: string; offset: number; env?: Record<string, string> },
    [TranscriptAction[], number]
  >(),
  resolve_identity_env: command<{ identityId: string; agentCli: string; credentialId?: string | null }, ResolveResult>(),
  save_clipboard_image: command<{ workstreamId: string; data: string; extension: string }, string>(),
  save_dropped_file: command<{ workstreamId: string; data: string; filename: string }, string>(),
  cleanup_attachment_temps: command<{ workstreamId: string }, null>(),
  mcp_stage_attachments: command<{ workstreamId: string; attachments: AttachmentPayload[] }, null>(),
  mcp_get_attachments: command<{ workstreamId: string }, AttachmentPayload[]>(),
  mcp_clear_attachments: command<{ workstreamId: string }, null>(),
  agent_send_message: command<{ ptySessionId: string; prompt: string; attachments: AttachmentPayload[] }, null>(),
  // Project tools: leftover resources, slash commands, agent tool install, health
  scan_project_resources: command<
    { projectPath: string; knownWorktreePaths: string[]; knownBranchNames: string[] },
    ProjectResourceScan
  >(),
  clean_stale_file: command<{ path: string }, null>(),
  discover_commands: command<{ projectPath: string; agentCli: string }, SlashCommand[]>(),
  install_cli: command<{ name: string }, InstallResult>(),
  health_check: command<NoArgs, HealthStatus>(),
};

export interface StoreOptions {
  defaults?: Record<string, unknown>;
  autoSave?: boolean;
}
export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}
export interface MessageArgs {
  message: string;
  options?: { title?: string; kind?: 'info' | 'warning' | 'error'; okLabel?: string; cancelLabel?: string };
}
export interface UpdateInfo {
  version: string;
  currentVersion: string;
  body: string;
  date: string;
}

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
  checkpoint: CheckpointEvent;
  'worktree-changed': { path: string };
  'session-id-captured': SessionIdCapturedEvent;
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

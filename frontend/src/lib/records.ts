// The records the core answers and emits, key for key as its JSON builders
// write them. Components import these; none declares its own copy.

// --- git ---------------------------------------------------------------------

export type FileStatus = 'added' | 'modified' | 'deleted' | 'renamed' | 'untracked';
// An unstaged entry may also be a path git left unmerged.
export type WorktreeStatus = FileStatus | 'conflicted';

// A rename from name-status output has the path "old<TAB>new"; one from
// the status of a worktree names its earlier path in `from`.
export interface ChangedFile {
  path: string;
  status: FileStatus;
  from?: string;
  // A rename git found without content change.
  sameContent?: boolean;
}

export interface BranchCommit {
  hash: string;
  message: string;
}

// What git has under way in a worktree.
export type GitOperation = 'rebase' | 'merge' | 'cherry-pick';

export interface WorktreeChanges {
  defaultBranch: string;
  againstBase: ChangedFile[];
  commits: BranchCommit[];
  staged: ChangedFile[];
  // Unmerged paths first, with the status "conflicted".
  unstaged: Array<{ path: string; status: WorktreeStatus; from?: string }>;
  ahead: number;
  behind: number;
  // Staged files that still hold conflict markers.
  conflictMarkers: string[];
  // The repository's remotes by name.
  remotes: string[];
  // The commit checked out ('' before the first) and its branch (null when
  // HEAD is detached).
  head: string;
  branch: string | null;
  operation: GitOperation | null;
}

export interface DiffStatEntry {
  path: string;
  additions: number;
  deletions: number;
  status: FileStatus;
  // git counted no lines: it took the file for binary.
  binary: boolean;
}

export interface DiffStats {
  files: DiffStatEntry[];
  totalAdditions: number;
  totalDeletions: number;
}

export interface StashEntry {
  index: number;
  message: string;
}

// Fetch, pull, merge and squash merge: a failure of git itself is success
// false, not a rejection.
export interface GitOpResult {
  success: boolean;
  message: string;
}

// Where a merge left the checkout that has the default branch checked
// out: brought to the merge, or behind, with what its update would do.
export interface CheckoutState {
  path: string;
  updated: boolean;
  message: string;
  discards: string[];
  overwrites: string[];
  // Those of `overwrites` git ignores.
  ignored?: string[];
  // The commit the checkout was on, when it is left behind.
  oldHead?: string | null;
}

// The update of a checkout a merge left behind: what the reset to its HEAD
// replaces of the user's, those entries not confirmed (nothing changed
// then), and where each replaced entry of the user's was kept.
export interface CheckoutUpdate {
  updated: boolean;
  message: string;
  discards: string[];
  overwrites: string[];
  ignored: string[];
  unconfirmed: string[];
  saved: { path: string; savedAs: string }[];
}

// A merge or squash merge; `checkout` is null when no checkout has the
// default branch checked out (absent from a core that does not tell).
export interface MergeResult extends GitOpResult {
  checkout?: CheckoutState | null;
}

export interface PushResult {
  success: boolean;
  remoteUrl: string;
  message: string;
}

// One commit of a history; `timestamp` is the author date in seconds (0 when
// git's date did not read).
export interface BranchHistoryCommit {
  hash: string;
  message: string;
  author: string;
  timestamp: number;
  parents: string[];
  refs: string[];
}

// How a branch whose tip the default branch contains got there.
export interface MergeInfo {
  mergeHash: string;
  mergeType: 'merge' | 'squash';
  mergeMessage: string;
}

export interface BranchHistory {
  defaultBranch: string;
  branchName: string;
  branchExists: boolean;
  // The branch's own commits and its fork-point commit, newest first.
  commits: BranchHistoryCommit[];
  mergeInfo: MergeInfo | null;
  ahead: number;
  behind: number;
}

export interface DefaultBranchHistory {
  defaultBranch: string;
  commits: BranchHistoryCommit[];
}

export type PreflightKey = 'worktree_dirty' | 'main_dirty' | 'main_behind' | 'conflicts';

export interface PreflightCheck {
  key: PreflightKey;
  passed: boolean;
  message: string;
  files: string[];
}

// Always the four checks in that order.
export interface PreflightResult {
  checks: PreflightCheck[];
  ready: boolean;
}

export interface RebaseResult {
  success: boolean;
  message: string;
  conflict_files: string[];
}

// --- terminal sessions -------------------------------------------------------

// "pty-output": one raw chunk of the terminal's bytes, in Base64.
export interface PtyOutputEvent {
  sessionId: string;
  data: string;
}

// "pty-exit": sent once, after the last output, for program sessions only.
// `laterOutputDropped`: something the program left still held the terminal
// when reading stopped, so what it prints from then on is not shown.
export interface PtyExitEvent {
  sessionId: string;
  exitCode: number;
  laterOutputDropped?: boolean;
}

// --- SQL plugin --------------------------------------------------------------

// A bound parameter; arrays and objects are bound as their JSON text.
export type SqlParam = null | boolean | number | string | SqlParam[] | { [key: string]: SqlParam };

// A column value as read back: a blob is its bytes.
export type SqlValue = null | number | string | number[];

export type SqlRow = Record<string, SqlValue>;

export interface QueryResult {
  rowsAffected: number;
  lastInsertId: number;
}

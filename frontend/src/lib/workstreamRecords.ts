// The records of the workstream commands, key for key as the core writes them.

export interface WorktreeInfo {
  path: string;
  branchName: string;
}

export interface GitRepoStatus {
  is_git_repo: boolean;
  has_commits: boolean;
}

// The repository a folder belongs to already.
export interface EnclosingRepo {
  // The top of the working tree the folder lies in, when it has no .git of
  // its own and that tree tracks something in it.
  top: string | null;
  // The folder (or that top) is a linked worktree of the repository whose
  // main working tree is mainWorktree (null for a bare one).
  linkedWorktree: boolean;
  mainWorktree: string | null;
}

// Both sides of one file for review; a side that does not exist is empty.
export interface FileDiff {
  oldContent: string;
  newContent: string;
  isNewFile: boolean;
}

// Sent after each automatic commit of a registered worktree.
export interface CheckpointEvent {
  workstream_id: string;
  timestamp: number;
  message: string;
}

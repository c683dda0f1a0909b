// The records of the workstream commands, key for key as the core writes them.

export interface WorktreeInfo {
  path: string;
  branchName: string;
}

export interface GitRepoStatus {
  is_git_repo: boolean;
  has_commits: boolean;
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

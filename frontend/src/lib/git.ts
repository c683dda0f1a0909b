// The git commands the page uses, one function each. Worktree calls name the
// workstream's checkout; fetch, pull and push run in the project checkout.
import { invoke } from './ipc';

export const currentBranch = (path: string) => invoke('git_current_branch', { path });

export const worktreeChanges = (worktreePath: string) => invoke('get_worktree_changes', { worktreePath });
export const diffStats = (worktreePath: string) => invoke('git_diff_stats', { worktreePath });

export const stageFile = (worktreePath: string, filePath: string) => invoke('git_stage_file', { worktreePath, filePath });
export const unstageFile = (worktreePath: string, filePath: string) =>
  invoke('git_unstage_file', { worktreePath, filePath });
export const stageAll = (worktreePath: string) => invoke('git_stage_all', { worktreePath });

// Answers the new commit's full hash.
export const commitStaged = (worktreePath: string, message: string) =>
  invoke('git_commit_staged', { worktreePath, message });

// Untracked files are stashed too; an empty message leaves git's own.
export const stashPush = (worktreePath: string, message: string) =>
  invoke('git_stash_push', { worktreePath, message: message || null });
export const stashList = (worktreePath: string) => invoke('git_stash_list', { worktreePath });
export const stashPop = (worktreePath: string) => invoke('git_stash_pop', { worktreePath });

export const fetchAll = (projectPath: string) => invoke('git_fetch_all', { projectPath });
export const pullMain = (projectPath: string) => invoke('git_pull_main', { projectPath });
export const pushBranch = (projectPath: string, branchName: string) =>
  invoke('git_push_branch', { projectPath, branchName });

// Branch history and the merge road. Merges write into the default branch
// without touching any checkout; syncWorkingDir then resets the project
// checkout to its new head, discarding uncommitted tracked changes there.
export const defaultBranchHistory = (projectPath: string, limit: number) =>
  invoke('git_default_branch_history', { projectPath, limit });
export const mainCommitsSinceFork = (projectPath: string, branchName: string) =>
  invoke('git_main_commits_since_fork', { projectPath, branchName });
export const branchHistory = (projectPath: string, branchName: string) =>
  invoke('git_branch_history', { projectPath, branchName });
export const branchContentMerged = (projectPath: string, branchName: string) =>
  invoke('git_branch_content_merged', { projectPath, branchName });
export const deleteBranch = (projectPath: string, branchName: string) =>
  invoke('git_delete_branch', { projectPath, branchName });
export const mergePreflight = (projectPath: string, worktreePath: string, branchName: string) =>
  invoke('git_merge_preflight', { projectPath, worktreePath, branchName });
export const mergeBranch = (projectPath: string, branchName: string, worktreeSlug: string) =>
  invoke('git_merge', { projectPath, branchName, worktreeSlug });
export const squashMerge = (projectPath: string, branchName: string, worktreeSlug: string, commitMessage: string) =>
  invoke('git_squash_merge', { projectPath, branchName, worktreeSlug, commitMessage });
export const rebaseOntoMain = (worktreePath: string) => invoke('git_rebase_onto_main', { worktreePath });
export const changedFilesVsMain = (worktreePath: string) => invoke('git_changed_files_vs_main', { worktreePath });
export const updateCheckout = (projectPath: string, since: string | null, confirmed: string[] | null) =>
  invoke('git_update_checkout', { projectPath, since, confirmed });

export const headHash = (repoPath: string) => invoke('git_head_hash', { repoPath });
// git's own short status, unchanged.
export const statusShort = (worktreePath: string) => invoke('git_status_short', { worktreePath });
export const checkpointsByHand = (worktreePath: string) => invoke('git_checkpoints_by_hand', { worktreePath });

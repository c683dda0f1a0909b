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

// What the branch panel may claim and allow on the way from a branch to
// the default branch, read from what the commands answered.
import type { BranchHistory, BranchHistoryCommit, PreflightCheck, PreflightResult } from './records';

export type MergeKind = 'merge' | 'squash';

// Workstream branches are "vantorel/<slug>", their worktrees under the
// project's .vantorel/worktrees/<slug>.
const WORKSTREAM_PREFIX = 'vantorel/';

export const slugOf = (branch: string) =>
  branch.startsWith(WORKSTREAM_PREFIX) ? branch.slice(WORKSTREAM_PREFIX.length) : branch;

// The worktree a workstream branch lives in, or '' when the branch is none.
export function defaultWorktree(projectPath: string, branch: string): string {
  if (!branch.startsWith(WORKSTREAM_PREFIX) || projectPath === '') return '';
  return `${projectPath.replace(/\/+$/, '')}/.vantorel/worktrees/${slugOf(branch)}`;
}

// The fork-point commit of a history: the one none of whose parents is in
// the list (the branch's own commits all descend from it). The oldest of
// those when there are several.
export function forkPoint(history: BranchHistory): BranchHistoryCommit | null {
  const hashes = new Set(history.commits.map((c) => c.hash));
  const roots = history.commits.filter((c) => !c.parents.some((p) => hashes.has(p)));
  return roots.length > 0 ? roots[roots.length - 1] : null;
}

export interface MergedState {
  merged: boolean;
  label: string;
}

// Merged when the default branch contains the tip (nothing on the branch
// can be lost), or when the content check says every file the branch
// changed holds the same on the default branch.
export function mergedState(history: BranchHistory, contentMerged: boolean | null): MergedState {
  const d = history.defaultBranch;
  if (!history.branchExists) return { merged: false, label: `No local branch ${history.branchName}` };
  const info = history.mergeInfo;
  if (info && info.mergeType === 'merge') {
    return { merged: true, label: `Merged into ${d} by ${info.mergeHash}: ${info.mergeMessage}` };
  }
  if (contentMerged) return { merged: true, label: `Its changes are on ${d} (squash merged)` };
  if (info) return { merged: true, label: `Contained in ${d}: nothing left to merge` };
  return { merged: false, label: `Not merged into ${d}` };
}

export const failingChecks = (p: PreflightResult): PreflightCheck[] => p.checks.filter((c) => !c.passed);

// A failed conflict check that names no file met conflicts of another
// kind (a file deleted on one side, a rename) or could not merge at all.
export function checkDetail(c: PreflightCheck): string | null {
  if (c.key === 'conflicts' && !c.passed && c.files.length === 0) {
    return 'The merge meets conflicts outside file contents (a file deleted or renamed on one side), or the histories are unrelated.';
  }
  return null;
}

// The question to ask before merging against a failed preflight.
export function mergeWarning(p: PreflightResult): string | null {
  const failing = failingChecks(p);
  if (failing.length === 0) return null;
  return `Merge anyway? Not ready: ${failing.map((c) => c.message).join('; ')}.`;
}

export interface MergeAvailability {
  enabled: boolean;
  // Why the button is off, for its tooltip.
  reason: string | null;
}

export function mergeAvailability(
  preflight: PreflightResult | null,
  kind: MergeKind,
  message: string,
  busy: boolean,
): MergeAvailability {
  if (busy) return { enabled: false, reason: 'Another git action is running' };
  if (kind === 'squash' && message.trim() === '') return { enabled: false, reason: 'Write the squash commit message' };
  if (!preflight) return { enabled: false, reason: 'Check the merge first' };
  if (!preflight.ready) {
    return { enabled: false, reason: `Not ready: ${failingChecks(preflight).map((c) => c.message).join('; ')}` };
  }
  return { enabled: true, reason: null };
}

// Resetting the project checkout discards its uncommitted tracked changes:
// ask first unless the preflight found it clean.
export function syncWarning(preflight: PreflightResult | null, projectPath: string): string | null {
  const main = preflight?.checks.find((c) => c.key === 'main_dirty');
  if (main && main.passed) return null;
  const files = main && main.files.length > 0 ? `: ${main.files.join(', ')}` : '';
  return `Reset ${projectPath} to the new head? Uncommitted changes to tracked files there are discarded${files}.`;
}

// The squash commit's suggested message: the branch's own subjects.
export function defaultSquashMessage(history: BranchHistory | null, branch: string): string {
  const fork = history ? forkPoint(history) : null;
  const own = (history?.commits ?? []).filter((c) => c !== fork && c.parents.length < 2);
  const title = `Squash merge ${branch}`;
  if (own.length === 0) return title;
  return `${title}\n\n${own.map((c) => `- ${c.message}`).join('\n')}`;
}

export const shortHash = (hash: string) => hash.slice(0, 8);

// Local date and time of a commit, or "unknown date" for git's unreadable one.
export function commitTime(seconds: number): string {
  if (seconds === 0) return 'unknown date';
  const d = new Date(seconds * 1000);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

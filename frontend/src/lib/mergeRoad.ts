// What the branch panel may claim and allow on the way from a branch to
// the default branch, read from what the commands answered.
import type { BranchHistory, BranchHistoryCommit, CheckoutUpdate, PreflightCheck, PreflightResult } from './records';
import { IGNORE_FILE } from './ownIgnore';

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

// A failed "main_dirty" check whose only file is the .gitignore, which may
// hold nothing but the window's own entry.
const onlyIgnoreDirty = (c: PreflightCheck) =>
  c.key === 'main_dirty' && !c.passed && c.files.length === 1 && c.files[0] === IGNORE_FILE;

export const blamesOwnIgnore = (p: PreflightResult) => p.checks.some(onlyIgnoreDirty);

// The preflight with the window's own .gitignore entry not counted against
// the project checkout, when `ownOnly` says the file holds nothing else.
export function withOwnIgnoreClean(p: PreflightResult, ownOnly: boolean): PreflightResult {
  if (!ownOnly || !blamesOwnIgnore(p)) return p;
  const checks = p.checks.map((c) => (onlyIgnoreDirty(c) ? { ...c, passed: true, message: 'Main is clean', files: [] } : c));
  return { checks, ready: checks.every((c) => c.passed) };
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

// Names in a sentence, the first ones only when there are many.
export function someNames(paths: string[], max = 12): string {
  if (paths.length <= max) return paths.join(', ');
  return `${paths.slice(0, max).join(', ')} and ${(paths.length - max).toLocaleString('en')} more`;
}

// Every entry of the user's the update of the checkout replaces, as the
// core answered them.
export const updateEntries = (u: CheckoutUpdate): string[] => [...u.discards, ...u.overwrites];

// The question before the update of the checkout, naming each entry it
// replaces and what git makes of it; null when it replaces nothing.
export function updateQuestion(u: CheckoutUpdate, checkout: string, base: string): string | null {
  if (updateEntries(u).length === 0) return null;
  const ignored = new Set(u.ignored);
  const all = (paths: string[]) => someNames(paths, Infinity);
  let text = `Reset ${checkout} to the new head of ${base}?`;
  if (u.discards.length > 0) text += ` It replaces your uncommitted changes to: ${all(u.discards)}.`;
  const ignoredOnes = u.overwrites.filter((p) => ignored.has(p));
  const untracked = u.overwrites.filter((p) => !ignored.has(p));
  if (ignoredOnes.length > 0) text += ` It replaces what git ignores there: ${all(ignoredOnes)}.`;
  if (untracked.length > 0) text += ` It replaces what git does not track there: ${all(untracked)}.`;
  return `${text} Your copy of each is kept beside it, its name ending in "${SAVED_SUFFIX}".`;
}

const SAVED_SUFFIX = '.vantorel-saved';

export function updateDone(u: CheckoutUpdate, base: string): string {
  const text = `The project checkout is at the new head of ${base}`;
  if (u.saved.length === 0) return text;
  return `${text}. Your copies were kept beside them: ${someNames(u.saved.map((s) => `${s.path} → ${s.savedAs}`), Infinity)}`;
}

// The checks while the project checkout is behind the default branch: its
// index still holds the old head, so git counts what the merge brought as
// uncommitted there. Only the user's own count: the changes the update
// would replace, and files the merge did not bring.
export function withCheckoutBehind(p: PreflightResult, u: CheckoutUpdate | null, mergeFiles: ReadonlySet<string>): PreflightResult {
  if (!u) return p;
  const mine = new Set(u.discards);
  const checks = p.checks.map((c) => {
    if (c.key !== 'main_dirty' || c.passed) return c;
    const files = c.files.filter((f) => mine.has(f) || !mergeFiles.has(f));
    if (files.length === c.files.length) return c;
    return files.length === 0
      ? { ...c, passed: true, message: 'Main is clean', files }
      : { ...c, message: `${files.length} uncommitted file(s) on main`, files };
  });
  return { checks, ready: checks.every((c) => c.passed) };
}

// Why the branch may not be deleted now, or null. `checkedOut` is the
// worktree that has it checked out.
export function deleteBlock(state: MergedState, branch: string, checkedOut: string | null): string | null {
  if (!state.merged) return `${state.label}: deleting ${branch} would lose its commits`;
  if (checkedOut) return `${branch} is checked out in ${checkedOut}; removing the workstream removes that folder first`;
  return null;
}

// The automatic checkpoints' subjects ("checkpoint: auto-save 2024-05-01 13:07 (SQUASH ME)").
const AUTO_CHECKPOINT = /^checkpoint: auto-save .*\(SQUASH ME\)$/;

// The squash commit's suggested message: the branch's own subjects, less
// the checkpoints', automatic or saved by hand (`byHand`, by commit), which
// would land in the default branch's history.
export function defaultSquashMessage(history: BranchHistory | null, branch: string, byHand: readonly string[] = []): string {
  const fork = history ? forkPoint(history) : null;
  const checkpoint = new Set(byHand);
  const own = (history?.commits ?? []).filter(
    (c) => c !== fork && c.parents.length < 2 && !AUTO_CHECKPOINT.test(c.message) && !checkpoint.has(c.hash),
  );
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

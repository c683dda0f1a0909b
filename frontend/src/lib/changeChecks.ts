// What the Changes panel may claim and allow, read from the change picture
// and from what the commands answered, never assumed.
import type { StashEntry, WorktreeChanges } from './records';

export const conflictedPaths = (c: WorktreeChanges) =>
  c.unstaged.filter((f) => f.status === 'conflicted').map((f) => f.path);

// The question to ask before committing, or null when nothing is amiss.
export function commitWarning(c: WorktreeChanges): string | null {
  const conflicted = conflictedPaths(c);
  const marked = c.conflictMarkers;
  if (conflicted.length === 0 && marked.length === 0) return null;
  const parts: string[] = [];
  if (conflicted.length > 0) parts.push(`still in conflict: ${conflicted.join(', ')}`);
  if (marked.length > 0) parts.push(`staged with conflict markers: ${marked.join(', ')}`);
  return `Commit anyway? Files ${parts.join('; ')}.`;
}

// git stash push succeeds without saving anything on a clean tree; only a
// new entry on top of the list means something was stashed.
export function stashOutcome(before: StashEntry[], after: StashEntry[]): string {
  return after.length > before.length ? `Stashed: ${after[0].message}` : 'Nothing to stash';
}

export const hasChanges = (c: WorktreeChanges) => c.staged.length > 0 || c.unstaged.length > 0;

// Fetch reaches every remote; pull and push go to origin.
export const canFetch = (c: WorktreeChanges) => c.remotes.length > 0;
export const canReachOrigin = (c: WorktreeChanges) => c.remotes.includes('origin');

// A quiet fetch names what it fetched from.
export const fetchOutcome = (c: WorktreeChanges, message: string) =>
  message || `Fetched from ${c.remotes.join(', ')}`;

// git's short status, read for a one-line summary.
// The answer of a clean tree, a value rather than a listing.
export const CLEAN_STATUS = 'Working tree clean — no changes';

export interface StatusCounts {
  files: number;
  staged: number;
  unstaged: number;
  untracked: number;
  conflicted: number;
}

const UNMERGED = new Set(['DD', 'AU', 'UD', 'UA', 'DU', 'AA', 'UU']);

// Counts of git's short status, one entry per line ("XY path").
export function statusCounts(short: string): StatusCounts {
  const c: StatusCounts = { files: 0, staged: 0, unstaged: 0, untracked: 0, conflicted: 0 };
  if (short.trim() === CLEAN_STATUS) return c;
  for (const line of short.split('\n')) {
    if (line.length < 3) continue;
    const xy = line.slice(0, 2);
    if (xy === '!!') continue;
    c.files++;
    if (xy === '??') c.untracked++;
    else if (UNMERGED.has(xy)) c.conflicted++;
    else {
      if (xy[0] !== ' ') c.staged++;
      if (xy[1] !== ' ') c.unstaged++;
    }
  }
  return c;
}

const n = (count: number, one: string, many = `${one}s`) => `${count.toLocaleString('en')} ${count === 1 ? one : many}`;

// One line for a header: "Clean", or "12 files changed: 3 staged, 8 not staged, 1 untracked".
export function statusSummary(short: string): string {
  const c = statusCounts(short);
  if (c.files === 0) return 'Clean';
  const parts: string[] = [];
  if (c.conflicted) parts.push(`${c.conflicted.toLocaleString('en')} in conflict`);
  if (c.staged) parts.push(`${c.staged.toLocaleString('en')} staged`);
  if (c.unstaged) parts.push(`${c.unstaged.toLocaleString('en')} not staged`);
  if (c.untracked) parts.push(`${c.untracked.toLocaleString('en')} untracked`);
  return `${n(c.files, 'file')} changed: ${parts.join(', ')}`;
}

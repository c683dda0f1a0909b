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

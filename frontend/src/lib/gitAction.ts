import type { Notice } from '../components/NoticeLine';
import type { WorktreeChanges } from './records';

// What an action answers: a text (a success), a notice, or null (nothing to tell).
export type Told = string | Notice | null;

// Runs an action and then `read` (the view's reading of git), and only then
// answers what to tell: a result shown before the reading would stand
// beside the lists from before the action ("Stashed" over the stashed
// files). A failed action is told as `failed` with git's words as details.
export async function actThenRead(run: () => Promise<Told>, failed: string, read: () => Promise<unknown>): Promise<Notice | null> {
  let told: Notice | null;
  try {
    const r = await run();
    told = r === null ? null : typeof r === 'string' ? { ok: true, text: r } : r;
  } catch (e) {
    told = { ok: false, text: failed, details: String(e) };
  }
  // The reading tells its own failure where the view shows it.
  await read().catch(() => undefined);
  return told;
}

// The notice after an action: its failure over a failed reading's, a
// failed reading's (the lists are not current) over its success.
export const noticeAfter = (told: Notice | null, meanwhile: Notice | null): Notice | null =>
  told && (!told.ok || !meanwhile) ? told : meanwhile;

// What a notice speaks of in a reading of the worktree: where HEAD is, what
// git has under way, the branch against its base and the changed files.
export const changesKey = (c: WorktreeChanges | null): string | null =>
  c && JSON.stringify([c.head, c.branch, c.operation, c.ahead, c.behind, c.staged, c.unstaged]);

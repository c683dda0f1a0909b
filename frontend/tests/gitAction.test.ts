import { describe, expect, it } from 'vitest';
import type { Notice } from '../src/components/NoticeLine';
import { actThenRead, changesKey, noticeAfter } from '../src/lib/gitAction';
import type { WorktreeChanges } from '../src/lib/records';

describe('a git action and the reading after it', () => {
  // "Stashed" stood over the stashed files: the result came before the lists were read again.
  it('a result stood beside the lists from before the action', async () => {
    const order: string[] = [];
    let open = () => {};
    const reading = new Promise<void>((resolve) => (open = resolve));
    const told = actThenRead(
      async () => {
        order.push('action');
        return 'Stashed: WIP on main';
      },
      'Could not stash the changes.',
      async () => {
        order.push('reading started');
        await reading;
        order.push('reading ended');
      },
    ).then((n) => {
      order.push('told');
      return n;
    });
    await new Promise((r) => setTimeout(r, 0));
    expect(order).toEqual(['action', 'reading started']);
    open();
    expect(await told).toEqual({ ok: true, text: 'Stashed: WIP on main' });
    expect(order).toEqual(['action', 'reading started', 'reading ended', 'told']);
  });

  it.each<[string, () => Promise<string | Notice | null>, Notice | null]>([
    ['a text is a success', async () => 'Committed 1234abcd', { ok: true, text: 'Committed 1234abcd' }],
    ['a notice is kept as it is', async () => ({ ok: false, text: 'Not pushed', details: 'rejected' }), { ok: false, text: 'Not pushed', details: 'rejected' }],
    ['null tells nothing', async () => null, null],
    ['a rejection is the failure text with its reason', () => Promise.reject(new Error('git stash push failed: x')),
      { ok: false, text: 'Could not stash.', details: 'Error: git stash push failed: x' }],
  ])('%s, and the view is read whatever happened', async (_, run, expected) => {
    let reads = 0;
    expect(await actThenRead(run, 'Could not stash.', async () => void reads++)).toEqual(expected);
    expect(reads).toBe(1);
  });

  it('a reading that fails still lets the result be told', async () => {
    expect(await actThenRead(async () => 'Stash applied', 'x', () => Promise.reject(new Error('gone')))).toEqual({
      ok: true,
      text: 'Stash applied',
    });
  });

  const done: Notice = { ok: true, text: 'Stash applied' };
  const refused: Notice = { ok: false, text: 'Could not apply the stash.' };
  const unread: Notice = { ok: false, text: 'Could not read the changes in /w.' };
  it.each<[string, Notice | null, Notice | null, Notice | null]>([
    ['a success with a current view', done, null, done],
    ['a failed reading over a success: the lists are not current', done, unread, unread],
    ['a failed action over a failed reading', refused, unread, refused],
    ['nothing told keeps what the reading said', null, unread, unread],
    ['nothing at all', null, null, null],
  ])('%s', (_, told, meanwhile, shown) => {
    expect(noticeAfter(told, meanwhile)).toEqual(shown);
  });
});

describe('the state a notice tells', () => {
  // "Committed 622350d1" stayed for the session, and "The rebase is finished"
  // stood beside the branch after an abort: a notice goes once the state differs.
  const base = {
    defaultBranch: 'main',
    againstBase: [],
    commits: [],
    staged: [],
    unstaged: [],
    ahead: 1,
    behind: 0,
    conflictMarkers: [],
    remotes: ['origin'],
    head: 'abc',
    branch: 'vantorel/x',
    operation: null,
  } satisfies WorktreeChanges;
  it.each([
    ['an edit', { unstaged: [{ path: 'a.txt', status: 'modified' as const }] }, true],
    ['a new commit', { head: 'def', ahead: 2 }, true],
    ['main moving on', { behind: 1 }, true],
    ['a rebase under way', { operation: 'rebase' as const }, true],
    ['a detached HEAD', { branch: null }, true],
    ['another remote only', { remotes: ['origin', 'fork'] }, false],
  ])('%s changes it: %s', (_what, over, differs) => {
    expect(changesKey({ ...base, ...over }) !== changesKey(base)).toBe(differs);
  });
  it('is none without a reading', () => expect(changesKey(null)).toBeNull());
});

import { describe, expect, it } from 'vitest';
import {
  ageText,
  applyCommand,
  branchState,
  confirmationText,
  mayBePartlyMerged,
  formatBytes,
  installOutcomeText,
  matchCommands,
  completeSlash,
  menuKey,
  slashQuery,
  worktreeKeptReason,
  type OrphanWorktree,
  type SlashCommand,
} from '../src/lib/projectTools';

const cmd = (name: string, source = 'claude'): SlashCommand => ({ name, source, description: '', template: '', hasArgs: false });

describe('clean-up texts', () => {
  it('formats sizes and ages', () => {
    const sizes: Array<[number, string]> = [
      [0, '0 B'],
      [1023, '1023 B'],
      [1536, '1.5 KB'],
      [50 * 1024 * 1024, '50 MB'],
      [3 * 1024 ** 4, '3.0 TB'],
    ];
    for (const [n, text] of sizes) expect(formatBytes(n)).toBe(text);
    const now = 1_700_000_000_000;
    const ages: Array<[number, string]> = [
      [0, 'age unknown'],
      [now / 1000 - 5, 'just now'],
      [now / 1000 - 3600, '1 hour ago'],
      [now / 1000 - 3 * 86400, '3 days ago'],
      [now / 1000 + 100, 'just now'],
    ];
    for (const [secs, text] of ages) expect(ageText(secs, now)).toBe(text);
  });

  it('says in the confirmation what is lost', () => {
    const w: OrphanWorktree = {
      dirName: 'x',
      path: '/p/.vantorel/worktrees/x',
      sizeBytes: 2048,
      isDirty: true,
      lastModified: 0,
      kind: 'worktree',
    };
    expect(confirmationText({ kind: 'worktree', item: w })).toBe(
      'Delete the folder /p/.vantorel/worktrees/x (2.0 KB) and its git worktree? Its uncommitted changes will be lost.',
    );
    expect(confirmationText({ kind: 'worktree', item: { ...w, isDirty: false } })).not.toMatch(/lost/);
    const b = { name: 'vantorel/x', aheadCount: 1, contentMerged: false, lastCommitMsg: 'wip', lastCommitDate: '' };
    expect(confirmationText({ kind: 'branch', item: b })).toBe(
      'Delete the branch vantorel/x? Its 1 commit not on the default branch will be lost.',
    );
    expect(branchState({ ...b, aheadCount: 0, lastCommitMsg: '' })).toBe('No commits beyond the default branch');
    // A squash-merged branch read as unmerged work, with no word that its changes are on main.
    const squashed = { ...b, aheadCount: 2, contentMerged: true, lastCommitMsg: 'polish' };
    expect(branchState(squashed, 'main')).toBe('2 commits, squash merged into main; last: “polish”');
    expect(confirmationText({ kind: 'branch', item: squashed }, 'main')).toBe(
      'Delete the branch vantorel/x? Its changes are on main (squash merged): no work is lost.',
    );
  });

  it('listed a branch squash merged and worked on since as all its commits not on the default branch', () => {
    const b = { name: 'vantorel/x', aheadCount: 3, contentMerged: false, lastCommitMsg: 'more', lastCommitDate: '' };
    expect(mayBePartlyMerged(b)).toBe(true);
    expect(mayBePartlyMerged({ ...b, aheadCount: 1 })).toBe(false);
    expect(mayBePartlyMerged({ ...b, contentMerged: true })).toBe(false);
    const cases: { mergedCount: number | undefined; state: string; confirm: string }[] = [
      {
        mergedCount: 2,
        state: '3 commits: 2 squash merged into main, 1 commit not on the default branch; last: “more”',
        confirm: 'Delete the branch vantorel/x? Its 1 commit not on the default branch will be lost; the changes of the other 2 are on main (squash merged).',
      },
      {
        mergedCount: 0,
        state: '3 commits not on the default branch; last: “more”',
        confirm: 'Delete the branch vantorel/x? Its 3 commits not on the default branch will be lost.',
      },
      // Not read (the count failed): nothing is claimed.
      {
        mergedCount: undefined,
        state: '3 commits not on the default branch; last: “more”',
        confirm: 'Delete the branch vantorel/x? Its 3 commits not on the default branch will be lost.',
      },
    ];
    for (const c of cases) {
      const item = { ...b, mergedCount: c.mergedCount };
      expect(branchState(item, 'main')).toBe(c.state);
      expect(confirmationText({ kind: 'branch', item }, 'main')).toBe(c.confirm);
    }
  });
});

describe('clean-up offers', () => {
  // A plain folder or a link under worktrees/ was offered Delete, which
  // "remove_worktree" then refused.
  it('offers Delete only for a worktree of the project and says why not otherwise', () => {
    const base: OrphanWorktree = { dirName: 'x', path: '/p/x', sizeBytes: 0, isDirty: false, lastModified: 0, kind: 'worktree' };
    const cases: Array<[OrphanWorktree['kind'], RegExp | null]> = [
      ['worktree', null],
      ['folder', /^Not a git worktree of this project/],
      ['link', /^A symbolic link, not a worktree/],
    ];
    for (const [kind, want] of cases) {
      const reason = worktreeKeptReason({ ...base, kind });
      if (want) expect(reason, kind).toMatch(want);
      else expect(reason, kind).toBeNull();
    }
  });
});

describe('slash completion', () => {
  it('finds the /word at the caret only where a command can start', () => {
    const cases: Array<[string, number, ReturnType<typeof slashQuery>]> = [
      ['/fi', 3, { start: 0, end: 3, query: 'fi' }],
      ['please /rev now', 11, { start: 7, end: 11, query: 'rev' }],
      ['please /review now', 9, { start: 7, end: 14, query: 'r' }],
      ['a/b', 3, null],
      ['/usr/bin', 8, null],
      ['no slash', 3, null],
      ['/', 1, { start: 0, end: 1, query: '' }],
      ['x\n/te', 5, { start: 2, end: 5, query: 'te' }],
    ];
    for (const [text, caret, want] of cases) expect(slashQuery(text, caret), `${text}@${caret}`).toEqual(want);
  });

  it('orders prefix matches before inner ones and keeps the core order', () => {
    const list = [cmd('fix', 'vantorel'), cmd('prefix'), cmd('Fixup'), cmd('deploy')];
    expect(matchCommands(list, 'fix').map((c) => c.name)).toEqual(['fix', 'Fixup', 'prefix']);
    expect(matchCommands(list, '')).toHaveLength(4);
  });

  it('replaces the /word and puts the caret after it', () => {
    const text = 'run /rev now';
    const q = slashQuery(text, 8)!;
    expect(applyCommand(text, q, cmd('review'))).toEqual({ text: 'run /review now', caret: 12 });
    const end = slashQuery('/d', 2)!;
    expect(applyCommand('/d', end, cmd('deploy'))).toEqual({ text: '/deploy ', caret: 8 });
  });

  it('picking before a line break keeps the line break', () => {
    const text = '/rev\nthen the rest';
    expect(applyCommand(text, slashQuery(text, 4)!, cmd('review'))).toEqual({ text: '/review \nthen the rest', caret: 8 });
  });

  it('replaces the whole /word the caret stands in, or nothing', () => {
    const cases: Array<[string, number, { text: string; caret: number } | null]> = [
      ['/re', 3, { text: '/review ', caret: 8 }],
      // Caret inside the word: the part after it goes too.
      ['/rexyz tail', 3, { text: '/review tail', caret: 8 }],
      ['say /r\tnext', 6, { text: 'say /review next', caret: 12 }],
      ['a\n  /r', 6, { text: 'a\n  /review ', caret: 12 }],
      ['/re', 0, { text: '/review ', caret: 8 }],
      ['no command here', 5, null],
      ['path/r', 6, null],
      ['/r ', 3, null],
    ];
    for (const [text, caret, want] of cases) expect(completeSlash(text, caret, cmd('review')), `${JSON.stringify(text)}@${caret}`).toEqual(want);
  });

  it('hands the menu only plain navigation keys, so chords reach the box', () => {
    const plain = { ctrlKey: false, metaKey: false, altKey: false, shiftKey: false };
    const cases: Array<[Partial<typeof plain> & { key: string }, string | null]> = [
      [{ key: 'ArrowDown' }, 'ArrowDown'],
      [{ key: 'ArrowUp' }, 'ArrowUp'],
      [{ key: 'Enter' }, 'Enter'],
      [{ key: 'Tab' }, 'Tab'],
      [{ key: 'Escape' }, 'Escape'],
      [{ key: 'Enter', ctrlKey: true }, null],
      [{ key: 'Enter', metaKey: true }, null],
      [{ key: 'Tab', shiftKey: true }, null],
      [{ key: 'ArrowDown', altKey: true }, null],
      [{ key: 'a' }, null],
      [{ key: 'ArrowLeft' }, null],
    ];
    for (const [press, want] of cases) expect(menuKey({ ...plain, ...press }), JSON.stringify(press)).toBe(want);
  });
});

describe('install outcome', () => {
  it('tells success, npm permission failures and silent failures', () => {
    expect(installOutcomeText('Codex', { success: true, error: null })).toEqual({ ok: true, text: 'Codex is installed.' });
    const denied = installOutcomeText('Codex', { success: false, error: 'npm error code EACCES\n' });
    expect(denied.ok).toBe(false);
    expect(denied.text).toMatch(/no permission/);
    expect(denied.details).toBe('npm error code EACCES\n');
    expect(installOutcomeText('Codex', { success: false, error: '' }).details).toBe('The installer gave no message.');
  });
});

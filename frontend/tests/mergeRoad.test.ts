import { describe, expect, it } from 'vitest';
import {
  checkDetail,
  commitTime,
  defaultSquashMessage,
  defaultWorktree,
  forkPoint,
  mergeAvailability,
  mergedState,
  mergeWarning,
  deleteBlock,
  withOwnIgnoreClean,
  blamesOwnIgnore,
  updateDone,
  updateEntries,
  updateQuestion,
  withCheckoutBehind,
} from '../src/lib/mergeRoad';
import type { BranchHistory, BranchHistoryCommit, CheckoutUpdate, PreflightCheck, PreflightResult } from '../src/lib/records';
import { ignoreNote, onlyOwnIgnoreEntry } from '../src/lib/ownIgnore';

const commit = (hash: string, parents: string[], message = hash): BranchHistoryCommit => ({
  hash,
  message,
  author: 'A',
  timestamp: 1,
  parents,
  refs: [],
});

const history = (over: Partial<BranchHistory> = {}): BranchHistory => ({
  defaultBranch: 'main',
  branchName: 'vantorel/x',
  branchExists: true,
  commits: [commit('c3', ['c2'], 'third'), commit('m1', ['c2', 'o1'], 'Merge main'), commit('c2', ['f'], 'second'), commit('f', ['e'])],
  mergeInfo: null,
  ahead: 3,
  behind: 0,
  ...over,
});

const check = (key: PreflightCheck['key'], passed: boolean, message: string, files: string[] = []): PreflightCheck => ({
  key,
  passed,
  message,
  files,
});
const clean: PreflightResult = {
  checks: [
    check('worktree_dirty', true, 'Worktree is clean'),
    check('main_dirty', true, 'Main is clean'),
    check('main_behind', true, 'Main is up to date'),
    check('conflicts', true, 'No merge conflicts'),
  ],
  ready: true,
};
const failing: PreflightResult = {
  checks: [
    check('worktree_dirty', false, '2 uncommitted file(s) in worktree', ['a', 'b']),
    check('main_dirty', false, '1 uncommitted file(s) on main', ['README.md']),
    check('main_behind', true, 'Main is up to date'),
    check('conflicts', false, '0 file(s) with conflicts'),
  ],
  ready: false,
};

describe('the branch history', () => {
  it('finds the fork point as the commit none of whose parents is listed', () => {
    expect(forkPoint(history())?.hash).toBe('f');
    expect(forkPoint(history({ commits: [commit('tip', ['p'])] }))?.hash).toBe('tip');
    expect(forkPoint(history({ commits: [] }))).toBeNull();
  });

  const states: Array<[string, Partial<BranchHistory>, boolean | null, boolean, string]> = [
    ['not merged', {}, false, false, 'Not merged into main'],
    ['content unknown', {}, null, false, 'Not merged into main'],
    [
      'merged by a merge commit',
      { mergeInfo: { mergeHash: 'abc', mergeType: 'merge', mergeMessage: "Merge branch 'vantorel/x'" }, ahead: 0 },
      false,
      true,
      "Merged into main by abc: Merge branch 'vantorel/x'",
    ],
    ['squash merged', {}, true, true, 'Its changes are on main (squash merged)'],
    [
      'contained without a merge commit',
      { mergeInfo: { mergeHash: '', mergeType: 'squash', mergeMessage: 'Branch was merged' }, ahead: 0 },
      false,
      true,
      'Contained in main: nothing left to merge',
    ],
    ['gone', { branchExists: false }, true, false, 'No local branch vantorel/x'],
  ];
  it.each(states)('%s', (_name, over, content, merged, label) => {
    expect(mergedState(history(over), content)).toEqual({ merged, label });
  });

  it('suggests the squash message from the branch’s own commits, merges and fork left out', () => {
    expect(defaultSquashMessage(history(), 'vantorel/x')).toBe('Squash merge vantorel/x\n\n- third\n- second');
    expect(defaultSquashMessage(null, 'b')).toBe('Squash merge b');
  });

  // The squash message still listed the subjects of checkpoints saved by hand.
  it('leaves out the checkpoints saved by hand, known by commit whatever their subject', () => {
    expect(defaultSquashMessage(history(), 'vantorel/x', ['c3'])).toBe('Squash merge vantorel/x\n\n- second');
    expect(defaultSquashMessage(history(), 'vantorel/x', ['c3', 'c2'])).toBe('Squash merge vantorel/x');
  });

  // The automatic checkpoints' subjects landed in main's history with the squash.
  it('squash message listed the automatic checkpoints: only the manual ones and the branch’s own are kept', () => {
    const commits = [
      commit('c4', ['c3'], 'checkpoint: auto-save 2026-12-16 20:05 (SQUASH ME)'),
      commit('c3', ['c2'], 'checkpoint 2026-12-16 20:01 \u2014 2 files changed'),
      commit('c2', ['c1'], 'checkpoint: auto-save 2026-12-16 19:55 (SQUASH ME)'),
      commit('c1', ['f'], 'Add the notes'),
      commit('f', ['e']),
    ];
    expect(defaultSquashMessage(history({ commits }), 'vantorel/x')).toBe(
      'Squash merge vantorel/x\n\n- checkpoint 2026-12-16 20:01 \u2014 2 files changed\n- Add the notes',
    );
    const autoOnly = commits.filter((c) => c.hash !== 'c3' && c.hash !== 'c1');
    expect(defaultSquashMessage(history({ commits: autoOnly }), 'vantorel/x')).toBe('Squash merge vantorel/x');
  });

  it('shows git’s unreadable date as such', () => {
    expect(commitTime(0)).toBe('unknown date');
    expect(commitTime(1704067200)).toMatch(/^202[34]-\d\d-\d\d \d\d:\d\d$/);
  });
});

describe('the merge road', () => {
  it('keeps the merge button off until a ready preflight, saying why', () => {
    expect(mergeAvailability(null, 'merge', '', false)).toEqual({ enabled: false, reason: 'Check the merge first' });
    expect(mergeAvailability(clean, 'merge', '', false)).toEqual({ enabled: true, reason: null });
    expect(mergeAvailability(clean, 'squash', '  ', false).enabled).toBe(false);
    expect(mergeAvailability(clean, 'squash', 'msg', true).enabled).toBe(false);
    expect(mergeAvailability(failing, 'merge', '', false)).toEqual({
      enabled: false,
      reason: 'Not ready: 2 uncommitted file(s) in worktree; 1 uncommitted file(s) on main; 0 file(s) with conflicts',
    });
  });

  it('names every failing check in the warning before merging anyway', () => {
    expect(mergeWarning(clean)).toBeNull();
    expect(mergeWarning(failing)).toBe(
      'Merge anyway? Not ready: 2 uncommitted file(s) in worktree; 1 uncommitted file(s) on main; 0 file(s) with conflicts.',
    );
  });

  describe("the app's own .gitignore held the merge back", () => {
    const onlyIgnore = (others: PreflightCheck[] = clean.checks.slice(2)): PreflightResult => ({
      checks: [clean.checks[0], check('main_dirty', false, '1 uncommitted file(s) on main', ['.gitignore']), ...others],
      ready: false,
    });
    it.each<[string, PreflightResult, boolean, PreflightResult]>([
      ['the entry alone passes, and the merge is ready', onlyIgnore(), true, clean],
      ['a .gitignore with the user’s own edits still counts', onlyIgnore(), false, onlyIgnore()],
      ['another failing check keeps it not ready', onlyIgnore([clean.checks[2], failing.checks[3]]), true,
        { checks: [...clean.checks.slice(0, 3), failing.checks[3]], ready: false }],
      ['other files beside it still count', failing, true, failing],
    ])('%s', (_, p, ownOnly, shown) => {
      expect(withOwnIgnoreClean(p, ownOnly)).toEqual(shown);
    });
    it('asks about the file only when it is the one file named', () => {
      expect([blamesOwnIgnore(onlyIgnore()), blamesOwnIgnore(failing), blamesOwnIgnore(clean)]).toEqual([true, false, false]);
    });
  });

  it('explains a conflict check that names no file', () => {
    expect(checkDetail(failing.checks[3])).toMatch(/outside file contents/);
    expect(checkDetail(check('conflicts', false, '1 file(s) with conflicts', ['a']))).toBeNull();
    expect(checkDetail(clean.checks[3])).toBeNull();
  });

  it('never offered to delete a branch whose commits are not on the default branch', () => {
    const ahead = mergedState(history(), false);
    expect(deleteBlock(ahead, 'vantorel/x', null)).toBe('Not merged into main: deleting vantorel/x would lose its commits');
    const squashed = mergedState(history(), true);
    expect(deleteBlock(squashed, 'vantorel/x', null)).toBeNull();
    expect(deleteBlock(squashed, 'vantorel/x', '/p/.vantorel/worktrees/x')).toBe(
      'vantorel/x is checked out in /p/.vantorel/worktrees/x; removing the workstream removes that folder first',
    );
  });
});

describe('updating the project checkout after a merge', () => {
  const answer = (over: Partial<CheckoutUpdate>): CheckoutUpdate => ({
    updated: false,
    message: '',
    discards: [],
    overwrites: [],
    ignored: [],
    unconfirmed: [],
    saved: [],
    ...over,
  });

  it('replaced ignored and untracked entries of the user without naming them', () => {
    const cases: { what: string; u: CheckoutUpdate; says: string[] }[] = [
      { what: 'an ignored .env', u: answer({ overwrites: ['.env'], ignored: ['.env'] }), says: ['It replaces what git ignores there: .env.'] },
      {
        what: 'an untracked file where a folder comes',
        u: answer({ overwrites: ['docs'] }),
        says: ['It replaces what git does not track there: docs.'],
      },
      {
        what: 'a user-changed file beside an ignored link',
        u: answer({ discards: ['README.md'], overwrites: ['node_modules'], ignored: ['node_modules'] }),
        says: ['It replaces your uncommitted changes to: README.md.', 'It replaces what git ignores there: node_modules.'],
      },
      {
        what: 'many entries, each named',
        u: answer({ overwrites: Array.from({ length: 20 }, (_, i) => `f${i}`) }),
        says: [`It replaces what git does not track there: ${Array.from({ length: 20 }, (_, i) => `f${i}`).join(', ')}.`],
      },
    ];
    for (const c of cases) {
      const q = updateQuestion(c.u, '/p', 'main');
      expect(q, c.what).not.toBeNull();
      expect(q!.startsWith('Reset /p to the new head of main?'), c.what).toBe(true);
      for (const part of c.says) expect(q, c.what).toContain(part);
      expect(q, c.what).toContain('Your copy of each is kept beside it, its name ending in ".vantorel-saved".');
      expect(q, c.what).not.toMatch(/nothing (uncommitted )?is lost/);
      expect(updateEntries(c.u)).toEqual([...c.u.discards, ...c.u.overwrites]);
    }
    expect(updateQuestion(answer({}), '/p', 'main')).toBeNull();
  });

  it('told the update done without saying where the user’s copies went', () => {
    expect(updateDone(answer({ updated: true }), 'main')).toBe('The project checkout is at the new head of main');
    const saved = [
      { path: '.env', savedAs: '.env.vantorel-saved-2' },
      { path: 'docs', savedAs: 'docs.vantorel-saved' },
    ];
    expect(updateDone(answer({ updated: true, saved }), 'main')).toBe(
      'The project checkout is at the new head of main. Your copies were kept beside them: .env → .env.vantorel-saved-2, docs → docs.vantorel-saved',
    );
  });

  it('after a cancelled update counted the merge’s files as uncommitted on main', () => {
    const merged = new Set(['feature.txt', 'moved.txt']);
    const dirty = (files: string[]): PreflightResult => ({
      checks: [
        { key: 'worktree_dirty', passed: true, message: 'Worktree is clean', files: [] },
        { key: 'main_dirty', passed: false, message: `${files.length} uncommitted file(s) on main`, files },
      ],
      ready: false,
    });
    const mine = withCheckoutBehind(dirty(['feature.txt', 'moved.txt', 'README.md', 'notes.txt']), answer({ discards: ['README.md'] }), merged);
    expect(mine.checks[1]).toEqual({ key: 'main_dirty', passed: false, message: '2 uncommitted file(s) on main', files: ['README.md', 'notes.txt'] });
    // A merge file the user changed too is the user's.
    const both = withCheckoutBehind(dirty(['feature.txt', 'moved.txt']), answer({ discards: ['feature.txt'] }), merged);
    expect(both.checks[1].files).toEqual(['feature.txt']);
    const none = withCheckoutBehind(dirty(['feature.txt', 'moved.txt']), answer({}), merged);
    expect(none.checks[1]).toEqual({ key: 'main_dirty', passed: true, message: 'Main is clean', files: [] });
    expect(none.ready).toBe(true);
    // The plan could not be read: the core's count stands.
    expect(withCheckoutBehind(dirty(['feature.txt']), null, merged)).toEqual(dirty(['feature.txt']));
  });

  it('counted the window’s own .gitignore entry as a change of the user', () => {
    expect(onlyOwnIgnoreEntry('node_modules/\n', 'node_modules/\n\n# Vantorel worktrees\n.vantorel/\n')).toBe(true);
    expect(onlyOwnIgnoreEntry('node_modules/\n', 'node_modules/\ndist/\n\n# Vantorel worktrees\n.vantorel/\n')).toBe(false);
  });

  it('added the .gitignore entry without a word', () => {
    const block = '\n# Vantorel worktrees\n.vantorel/\n';
    expect(ignoreNote('/p', null, block)?.text).toMatch(/^Created \.gitignore in \/p with the line “\.vantorel\/”: /);
    expect(ignoreNote('/p', 'dist/\n', `dist/\n${block}`)?.text).toMatch(/^Added the line “\.vantorel\/” to \.gitignore in \/p: /);
    // Already there, or changed otherwise: nothing to tell.
    expect(ignoreNote('/p', `dist/\n${block}`, `dist/\n${block}`)).toBeNull();
    expect(ignoreNote('/p', null, null)).toBeNull();
    expect(ignoreNote('/p', 'a\n', 'b\n')).toBeNull();
  });

  it('finds a workstream’s worktree from its branch', () => {
    expect(defaultWorktree('/p/', 'vantorel/fix-it')).toBe('/p/.vantorel/worktrees/fix-it');
    expect(defaultWorktree('/p', 'feature')).toBe('');
    expect(defaultWorktree('', 'vantorel/x')).toBe('');
  });
});

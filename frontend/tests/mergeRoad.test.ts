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
  syncWarning,
} from '../src/lib/mergeRoad';
import type { BranchHistory, BranchHistoryCommit, PreflightCheck, PreflightResult } from '../src/lib/records';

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

  it('explains a conflict check that names no file', () => {
    expect(checkDetail(failing.checks[3])).toMatch(/outside file contents/);
    expect(checkDetail(check('conflicts', false, '1 file(s) with conflicts', ['a']))).toBeNull();
    expect(checkDetail(clean.checks[3])).toBeNull();
  });

  it('asks before resetting a checkout the preflight did not find clean', () => {
    expect(syncWarning(clean, '/p')).toBeNull();
    expect(syncWarning(failing, '/p')).toBe(
      'Reset /p to the new head? Uncommitted changes to tracked files there are discarded: README.md.',
    );
    expect(syncWarning(null, '/p')).toBe('Reset /p to the new head? Uncommitted changes to tracked files there are discarded.');
  });

  it('finds a workstream’s worktree from its branch', () => {
    expect(defaultWorktree('/p/', 'vantorel/fix-it')).toBe('/p/.vantorel/worktrees/fix-it');
    expect(defaultWorktree('/p', 'feature')).toBe('');
    expect(defaultWorktree('', 'vantorel/x')).toBe('');
  });
});

import { describe, expect, it } from 'vitest';
import {
  canFetch,
  canReachOrigin,
  commitWarning,
  conflictedPaths,
  fetchOutcome,
  hasChanges,
  stashOutcome,
} from '../src/lib/changeChecks';
import type { WorktreeChanges } from '../src/lib/records';
import { picture } from './fixtures/changes';


describe('commitWarning', () => {
  const rows: Array<[string, Partial<WorktreeChanges>, string | null]> = [
    ['a clean picture', {}, null],
    ['plain changes', { staged: [{ path: 'a', status: 'modified' }], unstaged: [{ path: 'b', status: 'untracked' }] }, null],
    [
      'conflicted files',
      { unstaged: [{ path: 'x.txt', status: 'conflicted' }, { path: 'n', status: 'untracked' }] },
      'Commit anyway? Files still in conflict: x.txt.',
    ],
    [
      'markers staged',
      { staged: [{ path: 'y.txt', status: 'modified' }], conflictMarkers: ['y.txt'] },
      'Commit anyway? Files staged with conflict markers: y.txt.',
    ],
    [
      'both',
      { unstaged: [{ path: 'x', status: 'conflicted' }], conflictMarkers: ['y', 'z'] },
      'Commit anyway? Files still in conflict: x; staged with conflict markers: y, z.',
    ],
  ];
  it.each(rows)('committing with %s', (_name, over, expected) => {
    expect(commitWarning(picture(over))).toBe(expected);
  });

  it('names only the conflicted paths', () => {
    expect(conflictedPaths(picture({ unstaged: [{ path: 'a', status: 'conflicted' }, { path: 'b', status: 'modified' }] })))
      .toEqual(['a']);
  });
});

describe('the panel claimed what did not happen', () => {
  it('said "Stashed" when git saved nothing', () => {
    expect(stashOutcome([], [])).toBe('Nothing to stash');
    const old = [{ index: 0, message: 'On b: old' }];
    expect(stashOutcome(old, old)).toBe('Nothing to stash');
    expect(stashOutcome(old, [{ index: 0, message: 'WIP on b: new' }, { index: 1, message: 'On b: old' }])).toBe(
      'Stashed: WIP on b: new',
    );
  });

  it('said "Fetched" in a repository without remotes', () => {
    expect(canFetch(picture())).toBe(false);
    expect(canReachOrigin(picture({ remotes: ['upstream'] }))).toBe(false);
    expect(canReachOrigin(picture({ remotes: ['upstream', 'origin'] }))).toBe(true);
    expect(fetchOutcome(picture({ remotes: ['origin', 'fork'] }), '')).toBe('Fetched from origin, fork');
    expect(fetchOutcome(picture({ remotes: ['origin'] }), 'From x\n * branch')).toBe('From x\n * branch');
  });

  it('offered to stash a clean tree', () => {
    expect(hasChanges(picture())).toBe(false);
    expect(hasChanges(picture({ unstaged: [{ path: 'x', status: 'conflicted' }] }))).toBe(true);
  });
});

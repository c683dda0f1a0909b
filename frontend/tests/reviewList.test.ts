import { describe, expect, it } from 'vitest';
import type { DiffStatEntry } from '../src/lib/records';
import {
  detachedText,
  listRows,
  pushBlock,
  pushOutcome,
  stageAllBlock,
  statOf,
  statText,
  workingRows,
  type FileRow,
  type ReviewRow,
} from '../src/lib/reviewList';
import { picture } from './fixtures/changes';


const shape = (rows: ReviewRow[]) =>
  rows.map((r) => (r.kind === 'group' ? `[${r.group} ${r.count}]` : `${r.from ? `${r.from} → ` : ''}${r.path} ${r.mode}`));

describe('one list of the working tree', () => {
  it('groups files in conflict, staged and not staged, each opening its own diff', () => {
    const rows = workingRows(
      picture({
        staged: [{ path: 'b.txt', status: 'renamed', from: 'a.txt' }, { path: 'both.txt', status: 'modified' }],
        unstaged: [
          { path: 'x.txt', status: 'conflicted' },
          { path: 'both.txt', status: 'modified' },
          { path: 'new.txt', status: 'untracked' },
        ],
      }),
    );
    expect(shape(rows)).toEqual([
      '[conflicted 1]',
      'x.txt unstaged',
      '[staged 2]',
      'a.txt → b.txt staged',
      'both.txt staged',
      '[unstaged 2]',
      'both.txt unstaged',
      'new.txt unstaged',
    ]);
    // A file staged and changed again is one row per group, each its own key.
    const keys = rows.map((r) => r.key);
    expect(new Set(keys).size).toBe(keys.length);
  });

  it('sorted names by code point: file10 came before file2', () => {
    const names = ['file10.txt', 'file2.txt', 'File1.txt', 'file1.txt', 'dir/file3', 'dir10/a', 'dir2/a'];
    const rows = workingRows(picture({ unstaged: names.map((path) => ({ path, status: 'modified' as const })) }));
    expect(rows.slice(1).map((r) => (r as FileRow).path)).toEqual([
      'dir/file3',
      'dir2/a',
      'dir10/a',
      'file1.txt',
      'File1.txt',
      'file2.txt',
      'file10.txt',
    ]);
  });

  it('lists a clean tree as nothing at all', () => {
    expect(workingRows(picture())).toEqual([]);
  });

  it('reads the base comparison’s renames by their new path', () => {
    const rows = listRows([{ path: 'docs/guide.md\tdocs/handbook/guide.md', status: 'renamed' }, { path: 'a', status: 'added' }], 'against_base');
    expect(shape(rows)).toEqual(['a against_base', 'docs/guide.md → docs/handbook/guide.md against_base']);
  });
});

describe('line counts in words', () => {
  const stat = (over: Partial<DiffStatEntry>): DiffStatEntry => ({
    path: 'p',
    additions: 0,
    deletions: 0,
    status: 'modified',
    binary: false,
    ...over,
  });
  it.each([
    ['said +0 −0 for a binary file', stat({ binary: true }), 'binary'],
    ['said +1 −0 for a pure rename', stat({ status: 'renamed' }), 'renamed'],
    ['counts the edits of a rename', stat({ status: 'renamed', additions: 2, deletions: 1 }), '+2 −1'],
    ['counts plain lines', stat({ additions: 3, deletions: 4 }), '+3 −4'],
  ])('%s', (_name, s, expected) => {
    expect(statText(s)).toBe(expected);
  });

  it('finds a rename’s counts under both its paths', () => {
    const stats = new Map([
      ['a.txt\tb.txt', stat({ path: 'a.txt\tb.txt', status: 'renamed' })],
      ['c.txt', stat({ path: 'c.txt', additions: 1 })],
    ]);
    const [, renamed] = workingRows(picture({ staged: [{ path: 'b.txt', status: 'renamed', from: 'a.txt' }] }));
    expect(statOf(renamed as FileRow, stats)?.path).toBe('a.txt\tb.txt');
    const [, plain] = workingRows(picture({ unstaged: [{ path: 'c.txt', status: 'modified' }] }));
    expect(statOf(plain as FileRow, stats)?.additions).toBe(1);
  });

  // A file the branch added, then renamed, counted "+2 −0" against the base
  // while its diff said "renamed, no content change".
  it.each([
    ['a pure rename', true, 'renamed'],
    ['a rename with edits', false, '+2 −0'],
  ])('pure rename counted as added: %s reads %s', (_name, sameContent, words) => {
    const stats = new Map([['b.txt', stat({ path: 'b.txt', additions: 2, status: 'added' })]]);
    const moved = { path: 'b.txt', status: 'renamed' as const, from: 'a.txt', ...(sameContent ? { sameContent } : {}) };
    const [, row] = workingRows(picture({ staged: [moved] }));
    expect(statText(statOf(row as FileRow, stats)!)).toBe(words);
  });
});

describe('what the header says and the actions allow', () => {
  it.each([
    ['on a branch', picture(), null, null],
    ['detached', picture({ branch: null }), 'Not on a branch (detached at f49cab2)', 'Not on a branch (detached at f49cab2)'],
    [
      'mid-rebase',
      picture({ branch: null, operation: 'rebase' }),
      'Rebase in progress (at f49cab2)',
      'A rebase is in progress: finish or abort it first',
    ],
    ['no commit yet', picture({ head: '' }), null, 'vantorel/x has no commits yet'],
  ])('%s', (_name, c, detached, push) => {
    expect(detachedText(c)).toBe(detached);
    expect(pushBlock(c)).toBe(push);
  });

  it('says what it pushed where', () => {
    expect(pushOutcome('vantorel/tweak')).toBe('Pushed vantorel/tweak to origin');
  });

  it('offered Stage all on a clean tree', () => {
    expect(stageAllBlock(picture())).toBe('Nothing to stage');
    expect(stageAllBlock(picture({ staged: [{ path: 'a', status: 'added' }] }))).toBe('Nothing to stage');
    expect(stageAllBlock(picture({ unstaged: [{ path: 'x', status: 'conflicted' }] }))).toBeNull();
  });
});

import { describe, expect, it } from 'vitest';
import {
  diffModel,
  elideMiddle,
  foldContext,
  isBinaryRefusal,
  joinRename,
  renameOldMode,
  LARGE_DIFF_ROWS,
  needsRequest,
  splitPath,
  type DiffItem,
} from '../src/lib/diffView';
import type { FileStatus, WorktreeChanges } from '../src/lib/records';
import { changeSummary } from '../src/lib/reviewList';
import { picture } from './fixtures/changes';

const lines = (n: number, prefix = 'l') => Array.from({ length: n }, (_, i) => `${prefix}${i}`).join('\n') + '\n';
const shape = (items: DiffItem[]) =>
  items.map((i) => (i.kind === 'fold' ? `fold${i.lines.length}` : `${i.line.sign}${i.line.text}`));

describe('folding unchanged lines', () => {
  it.each([
    ['short file: nothing folds', 'a\nb\nc\n', 'a\nB\nc\n', [' a', '-b', '+B', ' c']],
    [
      'a long unchanged head folds down to the context',
      lines(20) + 'x\n',
      lines(20) + 'y\n',
      ['fold17', ' l17', ' l18', ' l19', '-x', '+y'],
    ],
    [
      'a long unchanged middle keeps context on both sides',
      'x\n' + lines(20) + 'z\n',
      'X\n' + lines(20) + 'Z\n',
      ['-x', '+X', ' l0', ' l1', ' l2', 'fold14', ' l17', ' l18', ' l19', '-z', '+Z'],
    ],
    [
      'a run one longer than both contexts is left whole (a fold of one line saves nothing)',
      'x\n' + lines(7) + 'z\n',
      'X\n' + lines(7) + 'Z\n',
      ['-x', '+X', ' l0', ' l1', ' l2', ' l3', ' l4', ' l5', ' l6', '-z', '+Z'],
    ],
  ])('%s', (_name, oldText, newText, expected) => {
    expect(shape(foldContext(diffModel(oldText, newText).lines))).toEqual(expected);
  });

  it('an opened fold shows its lines', () => {
    const model = diffModel(lines(20) + 'x\n', lines(20) + 'y\n');
    const folded = foldContext(model.lines);
    const fold = folded[0];
    expect(fold.kind).toBe('fold');
    const opened = foldContext(model.lines, new Set([fold.kind === 'fold' ? fold.at : -1]));
    expect(opened).toHaveLength(22);
  });
});

describe('gating large diffs', () => {
  it.each([
    ['a small edit', lines(10), lines(10).replace('l5', 'L5'), false],
    ['one line changed in a 10,000-line file folds small', lines(10_000), lines(10_000).replace('l5000\n', 'L\n'), false],
    ['a new 5,000-line file', '', lines(5000), true],
    ['a file rewritten line by line', lines(2000, 'a'), lines(2000, 'b'), true],
    ['exactly at the limit', '', lines(LARGE_DIFF_ROWS), false],
    ['one over the limit', '', lines(LARGE_DIFF_ROWS + 1), true],
  ])('%s', (_name, oldText, newText, gated) => {
    const rows = foldContext(diffModel(oldText, newText).lines).length;
    expect(needsRequest(rows)).toBe(gated);
  });

  it('names a binary refusal of the working file, and only that', () => {
    expect(isBinaryRefusal('Cannot read file: the file is not valid UTF-8 text')).toBe(true);
    expect(isBinaryRefusal('Cannot read file: No such file or directory')).toBe(false);
  });
});

describe('paths on one line', () => {
  it.each([
    ['README.md', '', 'README.md'],
    ['src/a.txt', 'src/', 'a.txt'],
    ['a/b/c/deep.ts', 'a/b/c/', 'deep.ts'],
    ['folder/', '', 'folder/'],
    ['nd/sub/', 'nd/', 'sub/'],
    ['<img src=x>/x.txt', '<img src=x>/', 'x.txt'],
    // A rename keeps its new name whole at a narrow width.
    ['doc.md → guide.md', 'doc.md ', '→ guide.md'],
    ['a/b.md → a/c.md', 'a/b.md → a/', 'c.md'],
    ['docs/b.md → c.md', 'docs/b.md ', '→ c.md'],
  ])('%s splits at its last folder', (path, head, tail) => {
    expect(splitPath(path)).toEqual({ head, tail });
  });

  it.each([
    ['short stays', 'src/a.txt', 20, 'src/a.txt'],
    ['exact fit stays', 'abcdefghij', 10, 'abcdefghij'],
    ['the end keeps the larger share', 'packages/frontend/src/components/Button.tsx', 22, 'package…nts/Button.tsx'],
    ['characters, not UTF-16 units', '😀😀😀😀😀😀😀😀😀😀/é.txt', 8, '😀😀…é.txt'],
    ['no room', 'abc', 1, '…'],
  ])('%s', (_name, text, max, expected) => {
    const out = elideMiddle(text, max);
    expect(out).toBe(expected);
    expect([...out].length).toBeLessThanOrEqual(Math.max(max, 1));
  });
});

describe('the summary counts files as the list does', () => {
  const changes = (staged: WorktreeChanges['staged'], unstaged: WorktreeChanges['unstaged']) => picture({ staged, unstaged });
  const f = (path: string, status: WorktreeChanges['unstaged'][number]['status']) => ({ path, status });
  const staged = (path: string, status: FileStatus) => ({ path, status });
  it.each([
    ['clean', changes([], []), 'Clean'],
    ['one modified file', changes([], [f('a.txt', 'modified')]), '1 file changed: 1 not staged'],
    [
      'staged and modified count once as a file',
      changes([staged('a.txt', 'modified'), staged('c.txt', 'added')], [f('a.txt', 'modified'), f('b.txt', 'untracked')]),
      '3 files changed: 2 staged, 1 not staged, 1 untracked',
    ],
    ['conflicts', changes([], [f('x', 'conflicted'), f('y', 'conflicted'), f('z', 'deleted')]), '3 files changed: 2 in conflict, 1 not staged'],
    ['a rename is one file', changes([{ path: 'new', status: 'renamed', from: 'old' }], []), '1 file changed: 1 staged'],
    [
      'thousands are grouped',
      changes([], Array.from({ length: 10_000 }, (_, i) => f(`f${i}`, 'modified'))),
      '10,000 files changed: 10,000 not staged',
    ],
  ])('%s', (_name, c, expected) => {
    expect(changeSummary(c)).toBe(expected);
  });

  it('a new folder of 1,000 files said "1 file changed"', () => {
    const files = Array.from({ length: 1000 }, (_, i) => f(`nd/f${i}.txt`, 'untracked'));
    expect(changeSummary(changes([], files))).toBe('1,000 files changed: 1,000 untracked');
  });
});

describe('renames', () => {
  it('takes the old side from the old path and the new side from the new one', () => {
    // Against the base branch: the old path has its text there and none at
    // HEAD; the new path is new there and has its text at HEAD.
    const from = { oldContent: 'a\nb\n', newContent: '', isNewFile: false };
    const to = { oldContent: '', newContent: 'a\nB\n', isNewFile: true };
    const joined = joinRename('against_base', from, to);
    expect(joined).toEqual({ oldContent: 'a\nb\n', newContent: 'a\nB\n', isNewFile: false });
    expect(diffModel(joined.oldContent, joined.newContent).lines.map((l) => l.sign + l.text)).toEqual([' a', '-b', '+B']);
  });

  it('read a staged rename as a new file: the old text is the old path at HEAD', () => {
    // The old path asked in the commit mode at HEAD's hash answers its last
    // committed text as the new side; the new path's staged text is the new side.
    expect(renameOldMode('staged', 'f49cab2d')).toBe('commit:f49cab2d');
    expect(renameOldMode('unstaged', 'f49cab2d')).toBe('commit:f49cab2d');
    expect(renameOldMode('against_base', 'f49cab2d')).toBe('against_base');
    const from = { oldContent: 'older\n', newContent: 'one\ntwo\n', isNewFile: false };
    const to = { oldContent: '', newContent: 'one\ntwo\n', isNewFile: true };
    const joined = joinRename('staged', from, to);
    expect(joined).toEqual({ oldContent: 'one\ntwo\n', newContent: 'one\ntwo\n', isNewFile: false });
    expect(diffModel(joined.oldContent, joined.newContent).additions).toBe(0);
  });
});

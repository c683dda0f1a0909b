import { describe, expect, it } from 'vitest';
import { diffModel, modeLabel, sideBySide, tooLargeLimit } from '../src/lib/diffView';
import { fileOf } from '../src/lib/reviewList';

const signs = (oldText: string, newText: string) =>
  diffModel(oldText, newText).lines.map((l) => `${l.sign}${l.text}`);

describe('diff view model', () => {
  it.each([
    ['one line changed', 'a\nb\nc\n', 'a\nB\nc\n', [' a', '-b', '+B', ' c']],
    ['new file', '', 'x\ny\n', ['+x', '+y']],
    ['deleted file', 'x\n', '', ['-x']],
    ['insert in the middle', 'a\nc\n', 'a\nb\nc\n', [' a', '+b', ' c']],
    ['no final newline', 'a', 'a\nb', [' a', '+b']],
    ['repeated lines', 'x\nx\ny\n', 'x\ny\nx\n', [' x', '-x', ' y', '+x']],
  ])('%s', (_name, oldText, newText, expected) => {
    expect(signs(oldText, newText)).toEqual(expected);
  });

  it('numbers each side and counts additions and deletions', () => {
    const m = diffModel('a\nb\nc\n', 'a\nc\nd\ne\n');
    expect(m.lines.map((l) => [l.sign, l.oldNo, l.newNo])).toEqual([
      [' ', 1, 1],
      ['-', 2, null],
      [' ', 3, 2],
      ['+', null, 3],
      ['+', null, 4],
    ]);
    expect([m.additions, m.deletions]).toEqual([2, 1]);
  });

  it('marks a side with a NUL byte as binary', () => {
    expect(diffModel('a\0b', 'c')).toMatchObject({ binary: true, lines: [] });
  });

  it('shows a change too large to match as whole blocks, with the common ends kept', () => {
    const old = ['head', ...Array.from({ length: 3000 }, (_, i) => `old ${i}`), 'tail'].join('\n');
    const neu = ['head', ...Array.from({ length: 3000 }, (_, i) => `new ${i}`), 'tail'].join('\n');
    const m = diffModel(old, neu);
    expect(m.coarse).toBe(true);
    expect([m.additions, m.deletions]).toEqual([3000, 3000]);
    expect(m.lines[0]).toMatchObject({ sign: ' ', text: 'head' });
    expect(m.lines[m.lines.length - 1]).toMatchObject({ sign: ' ', text: 'tail', oldNo: 3002, newNo: 3002 });
  });

  it('matches a 5,000-line file with scattered edits line by line', () => {
    const old = Array.from({ length: 5000 }, (_, i) => `line ${i}`);
    const neu = old.map((l, i) => (i % 1000 === 500 ? `${l} edited` : l));
    const m = diffModel(old.join('\n'), neu.join('\n'), 40_000_000);
    expect(m.coarse).toBe(false);
    expect([m.additions, m.deletions]).toEqual([5, 5]);
  });

  it('sets removals beside the additions that follow them', () => {
    const rows = sideBySide(diffModel('a\nb\nc\nd\n', 'a\nB\nd\ne\n').lines);
    expect(rows.map((r) => [r.left?.text ?? null, r.right?.text ?? null])).toEqual([
      ['a', 'a'],
      ['b', 'B'],
      ['c', null],
      ['d', 'd'],
      [null, 'e'],
    ]);
  });

  it('labels modes and renames', () => {
    expect(modeLabel('commit:0123456789abcdef')).toBe('Commit 0123456');
    expect(modeLabel('against_base')).toBe('Against the base branch');
    expect(fileOf({ path: 'old.txt\tnew.txt', status: 'renamed' })).toEqual({ path: 'new.txt', from: 'old.txt', status: 'renamed' });
    expect(fileOf({ path: 'new.txt', status: 'renamed', from: 'old.txt' })).toEqual({ path: 'new.txt', from: 'old.txt', status: 'renamed' });
    expect(fileOf({ path: 'a.txt', status: 'modified' })).toEqual({ path: 'a.txt', status: 'modified' });
  });
});

describe('working files the core would not read', () => {
  it.each([
    ['too large', 'Cannot read file: the file is larger than 50 MB', '50 MB'],
    ['not UTF-8', 'Cannot read file: the file is not valid UTF-8 text', null],
    ['missing', 'Cannot read file: No such file or directory (os error 2)', null],
    ['outside the worktree', 'File is not inside worktree', null],
  ])('%s', (_name, error, limit) => {
    expect(tooLargeLimit(error)).toBe(limit);
  });
});

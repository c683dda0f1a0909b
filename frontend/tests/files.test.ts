import { describe, expect, it } from 'vitest';
import {
  buildTree,
  defaultSettings,
  groupMatches,
  indentUnit,
  joinPath,
  offsetOfLine,
  prepareForSave,
  resultsSummary,
  type TreeNode,
} from '../src/lib/files';

const names = (nodes: TreeNode[]): unknown[] => nodes.map((n) => (n.children ? [n.name, names(n.children)] : n.name));

describe('project files', () => {
  it('builds a tree with folders first from the byte-sorted list', () => {
    const tree = buildTree(['README.md', 'a.txt', 'a/b', 'src/lib/x.ts', 'src/main.ts']);
    expect(names(tree)).toEqual([['a', ['b']], ['src', [['lib', ['x.ts']], 'main.ts']], 'a.txt', 'README.md']);
    expect(tree[1].children![0].children![0].path).toBe('src/lib/x.ts');
    expect(buildTree([''])).toEqual([]);
  });

  it('groups matches by file in the order they came', () => {
    const m = (file: string, line: number) => ({ file, line, text: `t${line}` });
    const groups = groupMatches([m('b', 1), m('a', 2), m('b', 5)]);
    expect(groups.map((g) => [g.file, g.matches.map((x) => x.line)])).toEqual([
      ['b', [1, 5]],
      ['a', [2]],
    ]);
    expect(resultsSummary(0, 200)).toBe('No matches.');
    expect(resultsSummary(1, 200)).toBe('1 match');
    expect(resultsSummary(200, 200)).toContain('first 200');
  });

  it('prepares the text for saving as the settings ask', () => {
    const all = { ...defaultSettings, trim_trailing_whitespace: true, insert_final_newline: true };
    const cases: Array<[string, typeof defaultSettings, string]> = [
      ['a  \nb\t\nc', all, 'a\nb\nc\n'],
      ['a \r\nb', all, 'a\r\nb\r\n'],
      ['', all, ''],
      ['a  \nb', defaultSettings, 'a  \nb'],
      ['x\n', { ...defaultSettings, insert_final_newline: true }, 'x\n'],
    ];
    for (const [input, s, want] of cases) expect(prepareForSave(input, s)).toBe(want);
    expect(indentUnit({ ...defaultSettings, tab_size: 2 })).toBe('  ');
    expect(indentUnit({ ...defaultSettings, insert_spaces: false })).toBe('\t');
  });

  it('finds lines and joins paths', () => {
    expect(offsetOfLine('a\nbb\nccc', 3)).toBe(5);
    expect(offsetOfLine('a', 9)).toBe(1);
    expect(joinPath('/p', 'a/b')).toBe('/p/a/b');
    expect(joinPath('/p/', 'a')).toBe('/p/a');
    expect(joinPath('/p/f.txt', '')).toBe('/p/f.txt');
  });
});

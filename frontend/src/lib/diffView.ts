import type { FileDiff } from './workstreamRecords';
import { elide } from './elide';

// What the review pane draws of one file: the line diff of its two sides,
// as unified rows or as side-by-side pairs, with the count of each side.

export type DiffMode = 'unstaged' | 'staged' | 'against_base' | `commit:${string}`;

export interface DiffLine {
  sign: ' ' | '-' | '+';
  text: string;
  oldNo: number | null;
  newNo: number | null;
}

export interface SideBySideRow {
  left: DiffLine | null;
  right: DiffLine | null;
}

export interface DiffModel {
  lines: DiffLine[];
  additions: number;
  deletions: number;
  binary: boolean;
  // Too large for a line-by-line match: the middle is shown as one removal
  // followed by one addition.
  coarse: boolean;
}

// Beyond this many cells the match table is not built.
export const MATCH_LIMIT = 4_000_000;

export function modeLabel(mode: DiffMode): string {
  if (mode === 'unstaged') return 'Unstaged';
  if (mode === 'staged') return 'Staged';
  if (mode === 'against_base') return 'Against the base branch';
  return `Commit ${mode.slice(7, 14)}`;
}

function split(text: string): string[] {
  if (text === '') return [];
  const lines = text.split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

// A NUL in the first 8000 characters, as git decides it.
export function looksBinary(text: string): boolean {
  return text.slice(0, 8000).includes('\0');
}

export function diffModel(oldText: string, newText: string, limit = MATCH_LIMIT): DiffModel {
  if (looksBinary(oldText) || looksBinary(newText)) {
    return { lines: [], additions: 0, deletions: 0, binary: true, coarse: false };
  }
  const a = split(oldText);
  const b = split(newText);
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA--;
    endB--;
  }
  const n = endA - start;
  const m = endB - start;
  const lines: DiffLine[] = [];
  let oldNo = 1;
  let newNo = 1;
  const same = (text: string) => lines.push({ sign: ' ', text, oldNo: oldNo++, newNo: newNo++ });
  const removed = (text: string) => lines.push({ sign: '-', text, oldNo: oldNo++, newNo: null });
  const added = (text: string) => lines.push({ sign: '+', text, oldNo: null, newNo: newNo++ });

  for (let i = 0; i < start; i++) same(a[i]);
  const coarse = (n + 1) * (m + 1) > limit;
  if (coarse) {
    for (let i = start; i < endA; i++) removed(a[i]);
    for (let j = start; j < endB; j++) added(b[j]);
  } else {
    // Longest common subsequence of the middle, read forwards.
    const w = m + 1;
    const table = new Uint32Array((n + 1) * w);
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        table[i * w + j] =
          a[start + i] === b[start + j]
            ? table[(i + 1) * w + j + 1] + 1
            : Math.max(table[(i + 1) * w + j], table[i * w + j + 1]);
      }
    }
    let i = 0;
    let j = 0;
    while (i < n && j < m) {
      if (a[start + i] === b[start + j]) {
        same(a[start + i]);
        i++;
        j++;
      } else if (table[(i + 1) * w + j] >= table[i * w + j + 1]) {
        removed(a[start + i++]);
      } else {
        added(b[start + j++]);
      }
    }
    while (i < n) removed(a[start + i++]);
    while (j < m) added(b[start + j++]);
  }
  for (let i = endA; i < a.length; i++) same(a[i]);
  const additions = lines.filter((l) => l.sign === '+').length;
  const deletions = lines.filter((l) => l.sign === '-').length;
  return { lines, additions, deletions, binary: false, coarse };
}

// Each run of removals is set beside the run of additions that follows it.
export function sideBySide(lines: DiffLine[]): SideBySideRow[] {
  const rows: SideBySideRow[] = [];
  let i = 0;
  while (i < lines.length) {
    if (lines[i].sign === ' ') {
      rows.push({ left: lines[i], right: lines[i] });
      i++;
      continue;
    }
    const left: DiffLine[] = [];
    const right: DiffLine[] = [];
    while (i < lines.length && lines[i].sign === '-') left.push(lines[i++]);
    while (i < lines.length && lines[i].sign === '+') right.push(lines[i++]);
    for (let k = 0; k < Math.max(left.length, right.length); k++) {
      rows.push({ left: left[k] ?? null, right: right[k] ?? null });
    }
  }
  return rows;
}

// A diff drawing more rows than this waits until the user asks for it.
export const LARGE_DIFF_ROWS = 3000;
// Unchanged lines kept around each change; longer unchanged runs fold.
export const CONTEXT_LINES = 3;

export type DiffItem = { kind: 'line'; line: DiffLine } | { kind: 'fold'; at: number; lines: DiffLine[] };

// Runs of unchanged lines longer than twice the context are folded to one
// row that can be opened; `open` holds the indexes of opened folds.
export function foldContext(lines: DiffLine[], open: ReadonlySet<number> = new Set(), context = CONTEXT_LINES): DiffItem[] {
  const items: DiffItem[] = [];
  let i = 0;
  while (i < lines.length) {
    if (lines[i].sign !== ' ') {
      items.push({ kind: 'line', line: lines[i++] });
      continue;
    }
    let j = i;
    while (j < lines.length && lines[j].sign === ' ') j++;
    const keepBefore = i === 0 ? 0 : context;
    const keepAfter = j === lines.length ? 0 : context;
    if (j - i > keepBefore + keepAfter + 1 && !open.has(i + keepBefore)) {
      for (let k = i; k < i + keepBefore; k++) items.push({ kind: 'line', line: lines[k] });
      items.push({ kind: 'fold', at: i + keepBefore, lines: lines.slice(i + keepBefore, j - keepAfter) });
      for (let k = j - keepAfter; k < j; k++) items.push({ kind: 'line', line: lines[k] });
    } else {
      for (let k = i; k < j; k++) items.push({ kind: 'line', line: lines[k] });
    }
    i = j;
  }
  return items;
}

// Whether a diff of this many drawn rows waits behind "Load diff".
export const needsRequest = (rows: number, limit = LARGE_DIFF_ROWS) => rows > limit;

// git refuses to read a file that is not UTF-8 text as a working file; the
// review shows it as binary.
export const isBinaryRefusal = (error: string) => error.startsWith('Cannot read file: the file is not valid UTF-8 text');

// The limit a working file passed ("50 MB"), when the core refused to read
// it for its size; null for any other error.
export function tooLargeLimit(error: string): string | null {
  const m = /^Cannot read file: the file is larger than (.+)$/.exec(error);
  return m ? m[1] : null;
}

// A path split for middle elision: the folder part may shrink to an
// ellipsis, the file name stays. A path without folders has no head; a
// rename ("old → new") keeps its new file name as the end, with the arrow
// when the new path has no folder.
export function splitPath(path: string): { head: string; tail: string } {
  const arrow = path.lastIndexOf(' → ');
  const slash = path.lastIndexOf('/', path.length - 2);
  const cut = slash > arrow ? slash + 1 : arrow + 1;
  if (cut === 0) return { head: '', tail: path };
  return { head: path.slice(0, cut), tail: path.slice(cut) };
}

// The end (the file name) keeps the larger share.
export const elideMiddle = (text: string, max: number): string => elide(text, max, true);

// What the two sides of a mode are, for the headings of a side-by-side diff.
export function sideNames(mode: DiffMode, base: string): { before: string; after: string } {
  if (mode === 'unstaged') return { before: 'Last commit', after: 'Working file' };
  if (mode === 'staged') return { before: 'Last commit', after: 'Staged' };
  if (mode === 'against_base') return { before: base, after: 'Branch head' };
  return { before: 'Parent', after: `Commit ${mode.slice(7, 14)}` };
}

// A rename is read as two files: the old path's text before and the new
// path's text in the view; asked by its new name alone, the old side would
// be missing and the whole file would read as added. In the working-tree
// views the old path's text before is its last commit, read as the new side
// of the commit mode at HEAD's hash (the working file and the index no
// longer hold it).
const inWorkingTree = (mode: DiffMode) => mode === 'staged' || mode === 'unstaged';
export const renameOldMode = (mode: DiffMode, head: string): DiffMode => (inWorkingTree(mode) ? `commit:${head}` : mode);

export const joinRename = (mode: DiffMode, from: FileDiff, to: FileDiff): FileDiff => ({
  oldContent: inWorkingTree(mode) ? from.newContent : from.oldContent,
  newContent: to.newContent,
  isNewFile: false,
});

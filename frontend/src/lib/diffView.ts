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

// The files a mode lists. A rename's path "old<TAB>new" is shown and asked
// for by its new name.
export function reviewPath(path: string): string {
  const tab = path.indexOf('\t');
  return tab < 0 ? path : path.slice(tab + 1);
}

export function renameLabel(path: string): string {
  const tab = path.indexOf('\t');
  return tab < 0 ? path : `${path.slice(0, tab)} → ${path.slice(tab + 1)}`;
}

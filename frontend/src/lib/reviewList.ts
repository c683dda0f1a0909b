// What the review pane lists and says of a worktree: one list of its files
// (in conflict, staged, not staged, each group in natural order) with the
// diff each row opens, line counts as words, and the one-line summary and
// branch line of its header, all counted as the list shows them.
import type { DiffMode } from './diffView';
import type { ChangedFile, DiffStatEntry, WorktreeChanges, WorktreeStatus } from './records';

export type Group = 'conflicted' | 'staged' | 'unstaged';

export interface FileRow {
  kind: 'file';
  // Null outside the working tree (against the base branch, a commit).
  group: Group | null;
  path: string;
  // A rename's earlier path, and whether only the name changed.
  from?: string;
  sameContent?: boolean;
  status: WorktreeStatus;
  // The diff the row opens.
  mode: DiffMode;
  key: string;
}

export interface GroupRow {
  kind: 'group';
  group: Group;
  count: number;
  key: string;
}

export type ReviewRow = FileRow | GroupRow;

export const GROUP_TITLES: Record<Group, string> = {
  conflicted: 'In conflict',
  staged: 'Staged',
  unstaged: 'Not staged',
};

const collator = new Intl.Collator('en', { numeric: true, sensitivity: 'variant' });
// file2 before file10; equal under the collator, by their code points.
export const naturalCompare = (a: string, b: string) => collator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);

// A rename of name-status output is "old<TAB>new"; a row names it by the new path.
export function fileOf(f: ChangedFile | { path: string; status: WorktreeStatus; from?: string }) {
  const tab = f.path.indexOf('\t');
  if (tab >= 0) return { path: f.path.slice(tab + 1), from: f.path.slice(0, tab), status: f.status };
  return f.from ? { path: f.path, from: f.from, status: f.status } : { path: f.path, status: f.status };
}

const byPath = (a: { path: string }, b: { path: string }) => naturalCompare(a.path, b.path);

const fileRow = (f: ChangedFile | { path: string; status: WorktreeStatus; from?: string }, group: Group | null, mode: DiffMode): FileRow => {
  const file = fileOf(f);
  const same = 'sameContent' in f && f.sameContent === true ? { sameContent: true } : {};
  return { kind: 'file', group, ...file, ...same, mode, key: `${group ?? mode}\n${file.path}` };
};

// The working tree: every group that has files, under a heading row.
export function workingRows(c: WorktreeChanges): ReviewRow[] {
  const groups: Array<[Group, FileRow[]]> = [
    ['conflicted', c.unstaged.filter((f) => f.status === 'conflicted').map((f) => fileRow(f, 'conflicted', 'unstaged'))],
    ['staged', c.staged.map((f) => fileRow(f, 'staged', 'staged'))],
    ['unstaged', c.unstaged.filter((f) => f.status !== 'conflicted').map((f) => fileRow(f, 'unstaged', 'unstaged'))],
  ];
  const rows: ReviewRow[] = [];
  for (const [group, files] of groups) {
    if (files.length === 0) continue;
    rows.push({ kind: 'group', group, count: files.length, key: `group:${group}` });
    rows.push(...files.sort(byPath));
  }
  return rows;
}

// The files of the base comparison or of one commit, in natural order.
export function listRows(files: ChangedFile[], mode: DiffMode): ReviewRow[] {
  return files.map((f) => fileRow(f, null, mode)).sort(byPath);
}

export const fileCount = (rows: ReviewRow[]) => rows.reduce((n, r) => n + (r.kind === 'file' ? 1 : 0), 0);

// The line counts of a row: statistics key renames "old<TAB>new". A rename
// without content change counts as its diff shows it, whatever the
// comparison with the base found (a file the branch added, then renamed).
export function statOf(row: FileRow, stats: Map<string, DiffStatEntry>): DiffStatEntry | undefined {
  const found = (row.from !== undefined ? stats.get(`${row.from}\t${row.path}`) : undefined) ?? stats.get(row.path);
  if (row.sameContent && found && !found.binary) return { ...found, additions: 0, deletions: 0, status: 'renamed' };
  return found;
}

// A row's counts in words: "binary", "renamed" for a move without edits, else the lines.
export function statText(stat: DiffStatEntry): string {
  if (stat.binary) return 'binary';
  if (stat.additions === 0 && stat.deletions === 0 && stat.status === 'renamed') return 'renamed';
  return `+${stat.additions} −${stat.deletions}`;
}

const n = (count: number, one: string, many = `${one}s`) => `${count.toLocaleString('en')} ${count === 1 ? one : many}`;

// One line for the header: "Clean", or "12 files changed: 3 staged, 8 not
// staged, 1 untracked", each file counted once as the list shows it.
export function changeSummary(c: WorktreeChanges): string {
  const files = new Set<string>();
  let conflicted = 0;
  let notStaged = 0;
  let untracked = 0;
  for (const f of c.staged) files.add(f.path);
  for (const f of c.unstaged) {
    files.add(f.path);
    if (f.status === 'conflicted') conflicted++;
    else if (f.status === 'untracked') untracked++;
    else notStaged++;
  }
  if (files.size === 0) return 'Clean';
  const parts: string[] = [];
  if (conflicted) parts.push(`${conflicted.toLocaleString('en')} in conflict`);
  if (c.staged.length) parts.push(`${c.staged.length.toLocaleString('en')} staged`);
  if (notStaged) parts.push(`${notStaged.toLocaleString('en')} not staged`);
  if (untracked) parts.push(`${untracked.toLocaleString('en')} untracked`);
  return `${n(files.size, 'file')} changed: ${parts.join(', ')}`;
}

export const shortHash = (hash: string) => hash.slice(0, 7);

// Where the worktree's HEAD is, or null on a branch with commits (the
// header names the branch and its commit then).
export function detachedText(c: WorktreeChanges): string | null {
  if (c.operation === 'rebase') return `Rebase in progress (at ${shortHash(c.head)})`;
  if (c.branch === null && c.head) return `Not on a branch (detached at ${shortHash(c.head)})`;
  return null;
}

// Why Push cannot apply, or null.
export function pushBlock(c: WorktreeChanges): string | null {
  if (c.operation === 'rebase') return 'A rebase is in progress: finish or abort it first';
  if (c.branch === null) return c.head ? `Not on a branch (detached at ${shortHash(c.head)})` : 'Not on a branch';
  if (c.head === '') return `${c.branch} has no commits yet`;
  return null;
}

export const pushOutcome = (branch: string) => `Pushed ${branch} to origin`;

// Why Stage all cannot apply, or null.
export const stageAllBlock = (c: WorktreeChanges) => (c.unstaged.length === 0 ? 'Nothing to stage' : null);

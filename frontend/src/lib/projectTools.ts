// Project tools on the page: what the leftover-resource scan answers and how
// it is told, slash-command completion in a prompt, and agent tool installs.

// What the entry is decides how it can go: "remove_worktree" removes only a
// worktree git lists for the project.
export type WorktreeKind = 'worktree' | 'folder' | 'link';
export interface OrphanWorktree {
  dirName: string;
  path: string;
  sizeBytes: number;
  isDirty: boolean;
  lastModified: number;
  kind: WorktreeKind;
}
export interface OrphanBranch {
  name: string;
  aheadCount: number;
  // What its commits change is on the default branch (a squash merge).
  contentMerged: boolean;
  // Read apart from the scan: how many of its oldest commits a squash merge
  // took (their changes are on the default branch), when not all.
  mergedCount?: number;
  lastCommitMsg: string;
  lastCommitDate: string;
}
export interface StaleFile {
  path: string;
  sizeBytes: number;
}
export interface ProjectResourceScan {
  defaultBranch: string;
  orphanWorktrees: OrphanWorktree[];
  orphanBranches: OrphanBranch[];
  staleFiles: StaleFile[];
  autoCleanedCount: number;
}
export interface SlashCommand {
  name: string;
  source: string;
  description: string;
  template: string;
  hasArgs: boolean;
}
export interface InstallResult {
  success: boolean;
  error: string | null;
}
export interface HealthStatus {
  version: string;
  platform: string;
  plugins_loaded: string[];
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

export function formatBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${UNITS[i]}`;
}

// "3 days ago" from seconds since the epoch; 0 means the age is unknown.
export function ageText(lastModifiedSecs: number, nowMs: number = Date.now()): string {
  if (!lastModifiedSecs) return 'age unknown';
  const secs = Math.max(0, Math.floor(nowMs / 1000 - lastModifiedSecs));
  const steps: Array<[number, string]> = [
    [86400 * 365, 'year'],
    [86400 * 30, 'month'],
    [86400, 'day'],
    [3600, 'hour'],
    [60, 'minute'],
  ];
  for (const [size, unit] of steps) {
    const k = Math.floor(secs / size);
    if (k >= 1) return `${k} ${unit}${k === 1 ? '' : 's'} ago`;
  }
  return 'just now';
}

export function worktreeState(w: OrphanWorktree): string {
  return w.isDirty ? 'Has uncommitted changes' : 'No uncommitted changes';
}

// Why the page offers no Delete for an entry, or null when it can go.
export function worktreeKeptReason(w: OrphanWorktree): string | null {
  switch (w.kind) {
    case 'worktree':
      return null;
    case 'link':
      return 'A symbolic link, not a worktree: the app neither follows nor deletes it. Remove the link by hand if nothing needs it.';
    default:
      return 'Not a git worktree of this project, so the app does not delete it. Remove the folder by hand if nothing needs it.';
  }
}

const commits = (n: number) => `${n} commit${n === 1 ? '' : 's'}`;

// Of a branch not wholly merged, the commits a squash merge took, if any.
const partlyMerged = (b: OrphanBranch) =>
  !b.contentMerged && b.mergedCount !== undefined && b.mergedCount > 0 && b.mergedCount < b.aheadCount ? b.mergedCount : 0;

// Whether the page should ask how many of a branch's commits are merged.
export const mayBePartlyMerged = (b: OrphanBranch) => b.aheadCount > 1 && !b.contentMerged;

export function branchState(b: OrphanBranch, defaultBranch = 'the default branch'): string {
  const taken = partlyMerged(b);
  const ahead =
    b.aheadCount === 0
      ? 'No commits beyond the default branch'
      : b.contentMerged
        ? `${commits(b.aheadCount)}, squash merged into ${defaultBranch}`
        : taken > 0
          ? `${commits(b.aheadCount)}: ${taken} squash merged into ${defaultBranch}, ${commits(b.aheadCount - taken)} not on the default branch`
          : `${commits(b.aheadCount)} not on the default branch`;
  return b.lastCommitMsg ? `${ahead}; last: “${b.lastCommitMsg}”` : ahead;
}

export type Removal =
  | { kind: 'worktree'; item: OrphanWorktree }
  | { kind: 'branch'; item: OrphanBranch }
  | { kind: 'stale'; item: StaleFile };

// What the confirmation says will be deleted, with what is lost.
export function confirmationText(r: Removal, defaultBranch = 'the default branch'): string {
  switch (r.kind) {
    case 'worktree':
      return (
        `Delete the folder ${r.item.path} (${formatBytes(r.item.sizeBytes)}) and its git worktree?` +
        (r.item.isDirty ? ' Its uncommitted changes will be lost.' : '')
      );
    case 'branch':
      return (
        `Delete the branch ${r.item.name}?` +
        (r.item.aheadCount === 0
          ? ''
          : r.item.contentMerged
            ? ` Its changes are on ${defaultBranch} (squash merged): no work is lost.`
            : partlyMerged(r.item) > 0
              ? ` Its ${commits(r.item.aheadCount - partlyMerged(r.item))} not on the default branch will be lost; the changes of the other ${partlyMerged(r.item)} are on ${defaultBranch} (squash merged).`
              : ` Its ${commits(r.item.aheadCount)} not on the default branch will be lost.`)
      );
    case 'stale':
      return `Delete ${r.item.path} (${formatBytes(r.item.sizeBytes)})?`;
  }
}

export function isEmptyScan(s: ProjectResourceScan): boolean {
  return s.orphanWorktrees.length === 0 && s.orphanBranches.length === 0 && s.staleFiles.length === 0;
}

export function autoCleanedText(n: number): string {
  return n === 0 ? '' : `Removed ${n} leftover hook file${n === 1 ? '' : 's'} or attachment folder${n === 1 ? '' : 's'}.`;
}

// The "/word" the caret stands in, when it begins the text or follows white space.
export interface SlashQuery {
  start: number;
  end: number;
  query: string;
}

export function slashQuery(text: string, caret: number): SlashQuery | null {
  const c = Math.max(0, Math.min(caret, text.length));
  let start = c;
  while (start > 0 && !/\s/.test(text[start - 1])) start--;
  if (text[start] !== '/') return null;
  if (start > 0 && !/\s/.test(text[start - 1])) return null;
  let end = c;
  while (end < text.length && !/\s/.test(text[end])) end++;
  const query = text.slice(start + 1, c);
  if (query.includes('/')) return null;
  return { start, end, query };
}

// Commands whose name begins with the query first, then those that contain
// it, each group in the core's order; case is ignored.
export function matchCommands(list: SlashCommand[], query: string): SlashCommand[] {
  const q = query.toLowerCase();
  const starts = list.filter((c) => c.name.toLowerCase().startsWith(q));
  const contains = list.filter((c) => !c.name.toLowerCase().startsWith(q) && c.name.toLowerCase().includes(q));
  return [...starts, ...contains];
}

// The text with the "/word" replaced by "/name " and where the caret goes.
export function applyCommand(text: string, q: SlashQuery, c: SlashCommand): { text: string; caret: number } {
  const insert = `/${c.name} `;
  // The space after the word gives way to the inserted one; a line break stays.
  const rest = text.slice(q.end).replace(/^[ \t]/, '');
  return { text: text.slice(0, q.start) + insert + rest, caret: q.start + insert.length };
}

// Picking a command for the "/word" at the caret; null when the caret is not in one.
export function completeSlash(text: string, caret: number, c: SlashCommand): { text: string; caret: number } | null {
  const q = slashQuery(text, caret);
  return q ? applyCommand(text, q, c) : null;
}

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const MENU_KEYS = new Set(['ArrowDown', 'ArrowUp', 'Enter', 'Tab', 'Escape']);

// The key a prompt box offers its completion menu first. Chords stay with the
// box, so Ctrl+Enter still sends and Shift+Tab still leaves the field.
export function menuKey(e: KeyPress): string | null {
  if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return null;
  return MENU_KEYS.has(e.key) ? e.key : null;
}

export function sourceLabel(source: string): string {
  const labels: Record<string, string> = {
    vantorel: 'Vantorel',
    claude: 'Claude Code',
    cursor: 'Cursor',
    codex: 'Codex',
    opencode: 'OpenCode',
  };
  return labels[source] ?? source;
}

export function installOutcomeText(tool: string, r: InstallResult): { ok: boolean; text: string; details?: string } {
  if (r.success) return { ok: true, text: `${tool} is installed.` };
  const details = r.error ?? '';
  return {
    ok: false,
    text: `${tool} could not be installed.` + (/EACCES|permission denied/i.test(details)
      ? ' npm has no permission to install global packages; fix npm’s prefix or install it in a terminal.'
      : ''),
    details: details === '' ? 'The installer gave no message.' : details,
  };
}

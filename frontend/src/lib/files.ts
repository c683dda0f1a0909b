// The project-file views' logic: the tree built from the flat file list,
// search results grouped by file, the editor's settings and the save step.
import type { EditorSettings, SearchMatch } from './commands';

export interface TreeNode {
  name: string;
  path: string; // relative to the project, "/"-joined
  children: TreeNode[] | null; // null for a file
}

// Folders first, then files, each by name; the list comes sorted by bytes,
// which would put "Z.md" before "a/".
export function buildTree(paths: string[]): TreeNode[] {
  const root: TreeNode = { name: '', path: '', children: [] };
  for (const p of paths) {
    if (p === '') continue;
    const parts = p.split('/');
    let node = root;
    parts.forEach((part, i) => {
      const isFile = i === parts.length - 1;
      const kids = node.children!;
      let next = kids.find((k) => k.name === part && (k.children === null) === isFile);
      if (!next) {
        next = { name: part, path: parts.slice(0, i + 1).join('/'), children: isFile ? null : [] };
        kids.push(next);
      }
      node = next;
    });
  }
  const order = (nodes: TreeNode[]) => {
    nodes.sort((a, b) => {
      if ((a.children === null) !== (b.children === null)) return a.children === null ? 1 : -1;
      return a.name.localeCompare(b.name);
    });
    for (const n of nodes) if (n.children) order(n.children);
  };
  order(root.children!);
  return root.children!;
}

export function joinPath(root: string, rel: string): string {
  if (rel === '') return root;
  return root.endsWith('/') ? root + rel : `${root}/${rel}`;
}

export interface MatchGroup {
  file: string;
  matches: SearchMatch[];
}

// Groups in the order the files were first met; matches keep their order.
export function groupMatches(matches: SearchMatch[]): MatchGroup[] {
  const groups = new Map<string, MatchGroup>();
  for (const m of matches) {
    let g = groups.get(m.file);
    if (!g) {
      g = { file: m.file, matches: [] };
      groups.set(m.file, g);
    }
    g.matches.push(m);
  }
  return [...groups.values()];
}

export function resultsSummary(count: number, limit: number): string {
  if (count === 0) return 'No matches.';
  const files = count === 1 ? '1 match' : `${count} matches`;
  return count >= limit ? `${files} (the first ${limit}; refine the search to see others)` : files;
}

export const defaultSettings: EditorSettings = {
  tab_size: 4,
  insert_spaces: true,
  word_wrap: false,
  trim_trailing_whitespace: false,
  insert_final_newline: false,
  detected_from: 'none',
};

export function settingsSource(s: EditorSettings): string {
  if (s.detected_from === 'cursor') return 'Settings from Cursor';
  if (s.detected_from === 'vscode') return 'Settings from VS Code';
  return 'Default settings';
}

// What one press of Tab inserts.
export function indentUnit(s: EditorSettings): string {
  return s.insert_spaces ? ' '.repeat(Math.max(1, s.tab_size)) : '\t';
}

// The text as it is saved: trailing whitespace trimmed and a final line
// break added when the settings say so; line ends are kept as they are.
export function prepareForSave(text: string, s: EditorSettings): string {
  let out = text;
  if (s.trim_trailing_whitespace) out = out.replace(/[ \t]+(?=\r?\n|$)/g, '');
  if (s.insert_final_newline && out !== '' && !out.endsWith('\n')) out += out.includes('\r\n') ? '\r\n' : '\n';
  return out;
}

// The character offset where line `line` (from 1) starts.
export function offsetOfLine(text: string, line: number): number {
  let offset = 0;
  for (let i = 1; i < line; i++) {
    const nl = text.indexOf('\n', offset);
    if (nl < 0) return text.length;
    offset = nl + 1;
  }
  return offset;
}

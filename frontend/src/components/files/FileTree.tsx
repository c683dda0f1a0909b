import { useEffect, useRef, useState } from 'react';
import { invoke } from '../../lib/ipc';
import { buildTree, type TreeNode } from '../../lib/files';

interface Props {
  rootPath: string;
  onOpen: (relPath: string) => void;
  selected?: string | null;
  // Bumped by the owner to list again (after a save, say).
  refreshKey?: number;
}

// The project's files as "list_project_files" gives them (ignored and hidden
// entries left out), folders collapsible, each row reachable by keyboard.
export function FileTree({ rootPath, onOpen, selected, refreshKey }: Props) {
  const [nodes, setNodes] = useState<TreeNode[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<Set<string>>(new Set());

  // Read again for the same folder, the tree stays as it is until the new
  // list comes: no "Listing files…" in between, nothing folded.
  const listed = useRef<string | null>(null);
  useEffect(() => {
    let alive = true;
    if (listed.current !== rootPath) setNodes(null);
    listed.current = rootPath;
    setError(null);
    invoke('list_project_files', { path: rootPath })
      .then((paths) => alive && setNodes(buildTree(paths)))
      .catch((e) => alive && setError(String(e)));
    return () => {
      alive = false;
    };
  }, [rootPath, refreshKey]);

  const toggle = (path: string) =>
    setOpen((s) => {
      const next = new Set(s);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });

  if (error) return <p className="files-error" role="alert">Could not list the project's files: {error}. Check the folder and try again.</p>;
  if (!nodes) return <p className="files-muted">Listing files…</p>;
  if (nodes.length === 0) return <p className="files-muted">No files here (ignored and hidden files are not shown).</p>;

  const render = (list: TreeNode[], depth: number) => (
    <ul className="files-tree" role={depth === 0 ? 'tree' : 'group'} aria-label={depth === 0 ? 'Project files' : undefined}>
      {list.map((n) => (
        <li key={n.path} role="treeitem" aria-expanded={n.children ? open.has(n.path) : undefined}>
          <button
            type="button"
            className={n.path === selected ? 'files-row files-row-selected' : 'files-row'}
            style={{ paddingLeft: `${depth * 12 + 4}px` }}
            data-path={n.path}
            onClick={() => (n.children ? toggle(n.path) : onOpen(n.path))}
          >
            {n.children ? (open.has(n.path) ? '▾ ' : '▸ ') : ''}
            {n.name}
          </button>
          {n.children && open.has(n.path) && render(n.children, depth + 1)}
        </li>
      ))}
    </ul>
  );
  return render(nodes, 0);
}

import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useWhenShown } from '../../hooks/useWhenShown';
import { joinPath } from '../../lib/files';
import { FileEditor } from './FileEditor';
import { FileTree } from './FileTree';
import { SearchPanel } from './SearchPanel';
import './files.css';

interface Props {
  rootPath?: string;
}

// The project's files: the tree, the editor and the search, side by side.
// Without a rootPath it asks for a folder.
export function FilesPage({ rootPath }: Props) {
  const [input, setInput] = useState(rootPath ?? '');
  const [root, setRoot] = useState<string | null>(rootPath ?? null);
  const [open, setOpen] = useState<{ rel: string; line: number | null } | null>(null);
  const [refresh, setRefresh] = useState(0);
  // The tab is mounted while hidden and stays so: each time it comes into
  // view the tree is read again, so a file an agent wrote meanwhile is there.
  const page = useRef<HTMLElement>(null);
  const shown = useWhenShown(page, () => setRefresh((n) => n + 1));
  // And when the window gets the focus back while it is in view.
  useEffect(() => {
    if (!shown) return;
    const again = () => setRefresh((n) => n + 1);
    window.addEventListener('focus', again);
    return () => window.removeEventListener('focus', again);
  }, [shown]);

  const choose = (e: FormEvent) => {
    e.preventDefault();
    const p = input.trim();
    if (p === '') return;
    setRoot(p);
    setOpen(null);
  };

  return (
    <section className="files-page" aria-label="Project files" ref={page}>
      <h2>Project files</h2>
      {!rootPath && (
        <form onSubmit={choose} className="files-root-form">
          <label>
            Project folder
            <input data-testid="files-root" value={input} onChange={(e) => setInput(e.target.value)} placeholder="/path/to/project" />
          </label>
          <button type="submit" data-testid="files-root-submit" disabled={input.trim() === ''} title={input.trim() === '' ? 'Type a folder first' : undefined}>
            Show files
          </button>
        </form>
      )}
      {!root ? (
        <p className="files-muted">Choose a project folder to see its files.</p>
      ) : (
        <div className="files-layout">
          <div className="files-side">
            <FileTree rootPath={root} selected={open?.rel} onOpen={(rel) => setOpen({ rel, line: null })} refreshKey={refresh} />
            <SearchPanel rootPath={root} onOpen={(rel, line) => setOpen({ rel, line })} />
          </div>
          <div className="files-main">
            {open ? (
              <FileEditor path={joinPath(root, open.rel)} shownPath={open.rel} line={open.line} onSaved={() => setRefresh((n) => n + 1)} />
            ) : (
              <p className="files-muted">Pick a file in the tree or a search result to open it.</p>
            )}
          </div>
        </div>
      )}
    </section>
  );
}

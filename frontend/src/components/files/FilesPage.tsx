import { useState, type FormEvent } from 'react';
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

  const choose = (e: FormEvent) => {
    e.preventDefault();
    const p = input.trim();
    if (p === '') return;
    setRoot(p);
    setOpen(null);
  };

  return (
    <section className="files-page" aria-label="Project files">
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

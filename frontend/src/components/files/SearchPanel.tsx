import { useState, type FormEvent } from 'react';
import { invoke } from '../../lib/ipc';
import type { SearchMatch } from '../../lib/commands';
import { groupMatches, resultsSummary } from '../../lib/files';

const LIMIT = 200;

interface Props {
  rootPath: string;
  onOpen: (relPath: string, line: number) => void;
}

// Case-insensitive search through the project's text files; results grouped
// by file, each line a button that opens the file at that line.
export function SearchPanel({ rootPath, onOpen }: Props) {
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<SearchMatch[] | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const run = async (e: FormEvent) => {
    e.preventDefault();
    if (query === '') return;
    setBusy(true);
    setError(null);
    try {
      setResults(await invoke('search_in_files', { path: rootPath, query, maxResults: LIMIT }));
    } catch (err) {
      setError(String(err));
      setResults(null);
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="files-search" aria-label="Search in files">
      <form onSubmit={run}>
        <label>
          Search in files
          <input data-testid="files-search-input" value={query} onChange={(e) => setQuery(e.target.value)} placeholder="Text to find (any case)" />
        </label>
        <button type="submit" data-testid="files-search-submit" disabled={busy || query === ''} title={query === '' ? 'Type something to search for' : undefined}>
          {busy ? 'Searching…' : 'Search'}
        </button>
      </form>
      {error && <p className="files-error" role="alert">Search failed: {error}.</p>}
      {results && <p className="files-muted">{resultsSummary(results.length, LIMIT)}</p>}
      {results &&
        groupMatches(results).map((g) => (
          <div key={g.file} className="files-search-group">
            <h4>{g.file === '' ? rootPath : g.file}</h4>
            <ul>
              {g.matches.map((m) => (
                <li key={m.line}>
                  <button type="button" className="files-search-hit"
                    data-testid="files-search-hit" onClick={() => onOpen(m.file, m.line)}>
                    <span className="files-muted">{m.line}:</span> {m.text}
                  </button>
                </li>
              ))}
            </ul>
          </div>
        ))}
    </section>
  );
}

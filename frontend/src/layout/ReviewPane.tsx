import { useCallback, useEffect, useState, type KeyboardEvent } from 'react';
import { ChangesPanel } from '../components/ChangesPanel';
import { modeLabel, renameLabel, reviewPath, type DiffMode } from '../lib/diffView';
import * as git from '../lib/git';
import { invoke, listen } from '../lib/ipc';
import type { BranchCommit, WorktreeChanges } from '../lib/records';
import type { ProjectRow, WorkstreamRow } from '../lib/store';
import type { FileDiff } from '../lib/workstreamRecords';
import { DiffView } from './DiffView';
import { SAVED_EVENT } from './WorkstreamView';

type Files = { mode: DiffMode; paths: string[] } | null;

async function filesOf(worktree: string, mode: DiffMode, changes: WorktreeChanges): Promise<string[]> {
  if (mode === 'unstaged') return changes.unstaged.map((f) => f.path);
  if (mode === 'staged') return changes.staged.map((f) => f.path);
  if (mode === 'against_base') return git.changedFilesVsMain(worktree);
  const listed = await invoke('git_commit_files', { worktreePath: worktree, hash: mode.slice(7) });
  return listed.map((f) => f.path);
}

const MODES: DiffMode[] = ['unstaged', 'staged', 'against_base'];

// The selected workstream's changes: the files of a chosen view (unstaged,
// staged, against the base branch, or one of its commits, checkpoints among
// them) and the diff of the clicked file. Refreshes on a checkpoint, the
// end of an agent's run, focus, the Refresh button and F5.
export function ReviewPane({ workstream, project }: { workstream: WorkstreamRow; project: ProjectRow }) {
  const worktree = workstream.worktreePath;
  const [mode, setMode] = useState<DiffMode>('unstaged');
  const [changes, setChanges] = useState<WorktreeChanges | null>(null);
  const [files, setFiles] = useState<Files>(null);
  const [file, setFile] = useState<string | null>(null);
  const [diff, setDiff] = useState<{ path: string; diff: FileDiff } | { path: string; error: string } | null>(null);
  const [split, setSplit] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [generation, setGeneration] = useState(0);
  const refresh = useCallback(() => setGeneration((g) => g + 1), []);

  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const c = await git.worktreeChanges(worktree);
        const paths = await filesOf(worktree, mode, c);
        if (!alive) return;
        setChanges(c);
        setFiles({ mode, paths });
        setError(null);
      } catch (e) {
        if (alive) setError(String(e));
      }
    })();
    return () => {
      alive = false;
    };
  }, [worktree, mode, generation]);

  useEffect(() => {
    if (!file) return;
    let alive = true;
    invoke('get_file_diff', { worktreePath: worktree, filePath: file, diffMode: mode }).then(
      (d) => alive && setDiff({ path: file, diff: d }),
      (e) => alive && setDiff({ path: file, error: String(e) }),
    );
    return () => {
      alive = false;
    };
  }, [worktree, file, mode, generation]);

  useEffect(() => {
    const stops = [
      listen('checkpoint', ({ payload }) => payload.workstream_id === workstream.id && refresh()),
      // Events do not name their workstream: any file change or end of a run reads again.
      listen('session-event', ({ payload }) => {
        if (payload.eventType === 'file_change' || payload.eventType === 'status') refresh();
      }),
    ];
    const saved = (e: Event) => (e as CustomEvent<string>).detail === workstream.id && refresh();
    window.addEventListener('focus', refresh);
    window.addEventListener(SAVED_EVENT, saved);
    return () => {
      window.removeEventListener('focus', refresh);
      window.removeEventListener(SAVED_EVENT, saved);
      for (const s of stops) s.then((u) => u(), console.error);
    };
  }, [workstream.id, refresh]);

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'F5') {
      e.preventDefault();
      refresh();
    }
  };

  const commits: BranchCommit[] = changes?.commits ?? [];
  const choose = (m: DiffMode) => {
    setMode(m);
    setFile(null);
    setDiff(null);
  };

  return (
    <aside className="review-pane" aria-label={`Review of ${workstream.name}`} onKeyDown={onKey} data-testid="review-pane">
      <header className="pane-head">
        <h2 className="section-title">Review</h2>
        <button type="button" onClick={refresh} title="Read the changes again (F5)" data-testid="review-refresh">
          Refresh
        </button>
      </header>
      <div className="mode-row" role="radiogroup" aria-label="Which changes">
        {MODES.map((m) => (
          <button key={m} type="button" role="radio" aria-checked={mode === m} data-testid={`mode-${m}`} onClick={() => choose(m)}>
            {modeLabel(m)}
          </button>
        ))}
      </div>
      <h3>Commits on {workstream.branchName}</h3>
      {commits.length === 0 ? (
        <p className="empty">No commits ahead of {changes?.defaultBranch ?? 'the base branch'} yet; checkpoints appear here.</p>
      ) : (
        <ul className="review-commits" data-testid="review-commits">
          {commits.map((c) => (
            <li key={c.hash}>
              <button
                type="button"
                aria-pressed={mode === `commit:${c.hash}`}
                title={`Show the files of commit ${c.hash}`}
                onClick={() => choose(`commit:${c.hash}`)}
              >
                <code>{c.hash.slice(0, 7)}</code> {c.message}
              </button>
            </li>
          ))}
        </ul>
      )}
      <h3>Files · {modeLabel(mode)}</h3>
      {error && (
        <div className="notice error" role="alert">
          Could not read the changes of {workstream.name}.
          <details>
            <summary>Details</summary>
            <pre>{error}</pre>
          </details>
        </div>
      )}
      {files === null && !error && <p className="notice">Loading…</p>}
      {files && files.paths.length === 0 && <p className="empty" data-testid="review-no-files">No files in this view.</p>}
      {files && files.paths.length > 0 && (
        <ul className="review-files" data-testid="review-files">
          {files.paths.map((p) => (
            <li key={p}>
              <button
                type="button"
                className="review-file"
                aria-pressed={file === reviewPath(p)}
                title={renameLabel(p)}
                aria-label={`Show the diff of ${renameLabel(p)}`}
                onClick={() => setFile(reviewPath(p))}
              >
                {renameLabel(p)}
              </button>
            </li>
          ))}
        </ul>
      )}
      {file && (
        <section className="review-diff" aria-label={`Diff of ${file}`}>
          <div className="pane-head">
            <h3 title={file}>{file}</h3>
            <label>
              <input type="checkbox" checked={split} onChange={(e) => setSplit(e.target.checked)} data-testid="diff-split" />{' '}
              Side by side
            </label>
          </div>
          {!diff || diff.path !== file ? (
            <p className="notice">Loading the diff…</p>
          ) : 'error' in diff ? (
            <div className="notice error" role="alert">
              Could not show the diff of {file}.
              <details>
                <summary>Details</summary>
                <pre>{diff.error}</pre>
              </details>
            </div>
          ) : (
            <DiffView diff={diff.diff} path={file} split={split} />
          )}
        </section>
      )}
      <details className="review-actions">
        <summary>Stage, commit, stash and sync</summary>
        <ChangesPanel
          key={worktree}
          worktreePath={worktree}
          projectPath={project.path}
          branchName={workstream.branchName}
        />
      </details>
    </aside>
  );
}

import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { ChangesPanel } from '../components/ChangesPanel';
import { PathParts, PathText } from '../components/PathText';
import { VirtualList } from '../components/VirtualList';
import { useRefreshOnFocus } from '../hooks/useRefreshOnFocus';
import { coalesce } from '../lib/coalesce';
import {
  isBinaryRefusal,
  joinRename,
  modeLabel,
  renameLabel,
  renameSides,
  sideNames,
  splitPath,
  tooLargeLimit,
  type DiffMode,
} from '../lib/diffView';
import { statusSummary } from '../lib/changeChecks';
import * as git from '../lib/git';
import { invoke, listen } from '../lib/ipc';
import type { BranchCommit, DiffStatEntry, WorktreeChanges, WorktreeStatus } from '../lib/records';
import type { ProjectRow, WorkstreamRow } from '../lib/store';
import type { FileDiff } from '../lib/workstreamRecords';
import { DiffView } from './DiffView';
import { SAVED_EVENT } from './WorkstreamView';

interface ReviewFile {
  path: string;
  status: WorktreeStatus;
}

type Files = { mode: DiffMode; list: ReviewFile[] } | null;
type Diff = { key: string; diff: FileDiff } | { key: string; error: string } | null;
interface Failure {
  text: string;
  details: string;
}

const ROW = 26;
const MODES: DiffMode[] = ['unstaged', 'staged', 'against_base'];
const STATUS_MARK: Record<WorktreeStatus, string> = {
  added: 'A',
  modified: 'M',
  deleted: 'D',
  renamed: 'R',
  untracked: 'U',
  conflicted: '!',
};

async function filesOf(worktree: string, mode: DiffMode, changes: WorktreeChanges): Promise<ReviewFile[]> {
  if (mode === 'unstaged') return changes.unstaged;
  if (mode === 'staged') return changes.staged;
  if (mode === 'against_base') return changes.againstBase;
  return invoke('git_commit_files', { worktreePath: worktree, hash: mode.slice(7) });
}

async function readDiff(worktreePath: string, path: string, diffMode: DiffMode): Promise<FileDiff> {
  const rename = renameSides(path);
  if (!rename) return invoke('get_file_diff', { worktreePath, filePath: path, diffMode });
  const [from, to] = await Promise.all([
    invoke('get_file_diff', { worktreePath, filePath: rename.from, diffMode }),
    invoke('get_file_diff', { worktreePath, filePath: rename.to, diffMode }),
  ]);
  return joinRename(from, to);
}

// Statistics are keyed "old<TAB>new" for a rename, like the file lists.
const statsByPath = (files: DiffStatEntry[]) => new Map(files.map((f) => [f.path, f]));

function FailureNote({ failure, testId }: { failure: Failure; testId: string }) {
  return (
    <div className="notice error" role="alert" data-testid={testId}>
      {failure.text}
      <details>
        <summary>Details</summary>
        <pre>{failure.details}</pre>
      </details>
    </div>
  );
}

// The selected workstream's changes: the files of a chosen view (unstaged,
// staged, against the base branch, or one of its commits, checkpoints among
// them) with their line counts, and the diff of the clicked file. Long lists
// draw only the rows in view. Refreshes on a checkpoint, on file changes
// and the end of an agent's run, on focus, on the Refresh button and F5.
export function ReviewPane({ workstream, project }: { workstream: WorkstreamRow; project: ProjectRow }) {
  const worktree = workstream.worktreePath;
  const [mode, setMode] = useState<DiffMode>('unstaged');
  const [changes, setChanges] = useState<WorktreeChanges | null>(null);
  const [files, setFiles] = useState<Files>(null);
  const [stats, setStats] = useState<Map<string, DiffStatEntry>>(() => new Map());
  const [head, setHead] = useState<string | null>(null);
  const [summary, setSummary] = useState<string | null>(null);
  const [file, setFile] = useState<string | null>(null);
  const [diff, setDiff] = useState<Diff>(null);
  const [split, setSplit] = useState(false);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [loading, setLoading] = useState(false);
  const [readings, setReadings] = useState(0);
  // Clicking the open file again reads its diff again.
  const [asks, setAsks] = useState(0);
  const [actionsShown, setActionsShown] = useState(false);
  const reading = useRef(0);

  // Reads everything the pane shows, each part shown as it comes; only the
  // newest reading is applied, and asks while one runs make one more run.
  const load = useMemo(
    () =>
      coalesce(async () => {
        const n = ++reading.current;
        const current = () => n === reading.current;
        setLoading(true);
        setReadings((r) => r + 1);
        const head = git.headHash(worktree).then(
          (h) => current() && setHead(h),
          () => current() && setHead(null),
        );
        const status = git.statusShort(worktree).then(
          (s) => current() && setSummary(statusSummary(s)),
          () => current() && setSummary(null),
        );
        const counts = git.diffStats(worktree).then(
          (s) => current() && setStats(statsByPath(s.files)),
          () => current() && setStats(new Map()),
        );
        try {
          const c = await git.worktreeChanges(worktree);
          const list = await filesOf(worktree, mode, c);
          if (current()) {
            setChanges(c);
            setFiles({ mode, list });
            setFailure(null);
          }
        } catch (e) {
          if (current()) setFailure({ text: `Could not read the changes of ${workstream.name}.`, details: String(e) });
        } finally {
          if (current()) setLoading(false);
        }
        await Promise.all([head, status, counts]);
      }),
    [worktree, mode, workstream.name],
  );

  useRefreshOnFocus(load);

  // A flood of file events reads once, after it calms down.
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const soon = useCallback(() => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => void load(), 300);
  }, [load]);
  useEffect(() => () => clearTimeout(timer.current), []);

  useEffect(() => {
    const stops = [
      listen('checkpoint', ({ payload }) => payload.workstream_id === workstream.id && void load()),
      // Session events do not name their worktree: any file change or end of a run reads again.
      listen('session-event', ({ payload }) => {
        if (payload.eventType === 'file_change' || payload.eventType === 'status') soon();
      }),
    ];
    const saved = (e: Event) => (e as CustomEvent<string>).detail === workstream.id && void load();
    window.addEventListener(SAVED_EVENT, saved);
    return () => {
      window.removeEventListener(SAVED_EVENT, saved);
      for (const s of stops) s.then((u) => u(), console.error);
    };
  }, [workstream.id, load, soon]);

  // The open file's diff, read again with every reading of the pane; the
  // old one stays in view until the new one is there.
  const diffKey = file ? `${mode}\n${file}` : null;
  useEffect(() => {
    if (!file || !diffKey) return;
    let alive = true;
    readDiff(worktree, file, mode).then(
      (d) => alive && setDiff({ key: diffKey, diff: d }),
      (e) => alive && setDiff({ key: diffKey, error: String(e) }),
    );
    return () => {
      alive = false;
    };
  }, [worktree, file, mode, diffKey, readings, asks]);

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'F5') {
      e.preventDefault();
      void load();
    }
  };

  const choose = (m: DiffMode) => {
    if (m === mode) return void load();
    setMode(m);
    setFiles(null);
    setFile(null);
    setDiff(null);
  };

  const commits: BranchCommit[] = changes?.commits ?? [];
  const base = changes?.defaultBranch ?? 'the base branch';
  const list = files?.list ?? [];
  const selected = file;
  const fileEntry = list.find((f) => f.path === selected);

  const renderFile = useCallback(
    (f: ReviewFile) => {
      const shown = renameLabel(f.path);
      const stat = stats.get(f.path);
      return (
        <>
          <span className={`file-mark status-${f.status}`} title={f.status} aria-hidden="true">
            {STATUS_MARK[f.status]}
          </span>
          <button
            type="button"
            className={splitPath(shown).head ? 'review-file path-split' : 'review-file'}
            title={shown}
            aria-pressed={selected === f.path}
            aria-label={`Show the diff of ${shown} (${f.status})`}
            onClick={() => {
              setFile(f.path);
              setAsks((a) => a + 1);
            }}
          >
            <PathParts path={shown} />
          </button>
          {stat && (
            <span className="file-stat" title={`Lines added and removed against ${base}, uncommitted changes included`}>
              <span className="add">+{stat.additions}</span> <span className="del">−{stat.deletions}</span>
            </span>
          )}
        </>
      );
    },
    [stats, selected, base],
  );

  const renderCommit = useCallback(
    (c: BranchCommit) => (
      <button
        type="button"
        aria-pressed={mode === `commit:${c.hash}`}
        title={`${c.hash} ${c.message}`}
        aria-label={`Show the files of commit ${c.hash.slice(0, 7)}: ${c.message}`}
        onClick={() => choose(`commit:${c.hash}`)}
      >
        <code>{c.hash.slice(0, 7)}</code> {c.message}
      </button>
    ),
    // choose reads only mode and load.
    [mode, load],
  );

  const sides = useMemo(() => sideNames(mode, base), [mode, base]);
  const shownFile = selected && renameLabel(selected);

  return (
    <aside className="review-pane review-layout" aria-label={`Review of ${workstream.name}`} onKeyDown={onKey} data-testid="review-pane">
      <header className="pane-head">
        <div>
          <h2 className="section-title">Review</h2>
          <p className="hint review-facts" aria-live="polite">
            {head && (
              <>
                HEAD <code data-testid="review-head" title="The commit the worktree has checked out">{head}</code>
                {' · '}
              </>
            )}
            <span data-testid="review-status">{summary ?? 'Reading the status…'}</span>
          </p>
        </div>
        <div className="head-actions">
          {loading && (
            <span className="loading" role="status" data-testid="review-loading">
              Loading…
            </span>
          )}
          <button type="button" onClick={() => void load()} title="Read the changes again (F5)"
            aria-label={`Refresh the review of ${workstream.name}`} data-testid="review-refresh">
            Refresh
          </button>
        </div>
      </header>
      {failure && <FailureNote failure={failure} testId="review-error" />}
      <div className="mode-row" role="radiogroup" aria-label="Which changes">
        {MODES.map((m) => (
          <button key={m} type="button" role="radio" aria-checked={mode === m} data-testid={`mode-${m}`} onClick={() => choose(m)}>
            {modeLabel(m)}
          </button>
        ))}
      </div>
      <h3>
        History of {workstream.branchName}
        {commits.length > 0 && ` (${commits.length.toLocaleString('en')} ahead of ${base})`}
      </h3>
      {changes && commits.length === 0 ? (
        <p className="empty">No commits ahead of {base} yet; checkpoints appear here.</p>
      ) : (
        <VirtualList
          items={commits}
          rowHeight={ROW}
          maxHeight={selected ? 104 : 182}
          getKey={(c) => c.hash}
          renderRow={renderCommit}
          className="review-commits"
          testId="review-commits"
          label={`Commits of ${workstream.branchName}`}
        />
      )}
      <h3>
        Files · {modeLabel(mode)}
        {files && ` (${files.list.length.toLocaleString('en')})`}
      </h3>
      {files === null && !failure && <p className="notice">Loading…</p>}
      {files && files.list.length === 0 && <p className="empty" data-testid="review-no-files">No files in this view.</p>}
      {files && files.list.length > 0 && (
        <VirtualList
          key={mode}
          items={files.list}
          rowHeight={ROW}
          maxHeight={selected ? 234 : 390}
          getKey={(f) => f.path}
          renderRow={renderFile}
          className="review-files"
          testId="review-files"
          label={`Files · ${modeLabel(mode)}`}
        />
      )}
      {selected && shownFile && (
        <section className="review-diff" aria-label={`Diff of ${shownFile}`} data-testid="review-diff">
          <div className="pane-head">
            <h3 className="diff-title">
              <PathText path={shownFile} className="diff-path" />
            </h3>
            <label>
              <input type="checkbox" checked={split} onChange={(e) => setSplit(e.target.checked)} data-testid="diff-split" />{' '}
              Side by side
            </label>
          </div>
          {!diff || diff.key !== diffKey ? (
            <p className="notice">Loading the diff…</p>
          ) : 'error' in diff ? (
            isBinaryRefusal(diff.error) ? (
              <p className="notice" data-testid="diff-binary">{shownFile} is a binary file; it is not shown.</p>
            ) : tooLargeLimit(diff.error) ? (
              <p className="notice" data-testid="diff-too-large">
                {shownFile} is too large to show: the review reads working files of up to {tooLargeLimit(diff.error)}.
              </p>
            ) : fileEntry?.status === 'deleted' && diff.error.startsWith('Cannot read file:') ? (
              <p className="notice" data-testid="diff-deleted">
                {shownFile} was deleted from the worktree; there is no working file to compare.
              </p>
            ) : (
              <FailureNote failure={{ text: `Could not show the diff of ${shownFile}.`, details: diff.error }} testId="diff-error" />
            )
          ) : (
            <DiffView key={diff.key} diff={diff.diff} path={shownFile} split={split} before={sides.before} after={sides.after} />
          )}
        </section>
      )}
      <details className="review-actions" onToggle={(e) => e.currentTarget.open && setActionsShown(true)}>
        <summary>Stage, commit, stash and sync</summary>
        {/* Read only once opened: closed, it would double every reading. */}
        {actionsShown && (
          <ChangesPanel
            key={worktree}
            worktreePath={worktree}
            projectPath={project.path}
            branchName={workstream.branchName}
            refreshKey={readings}
            onChanged={load}
          />
        )}
      </details>
    </aside>
  );
}

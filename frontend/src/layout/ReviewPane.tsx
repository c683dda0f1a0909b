import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { CommitBox } from '../components/ChangesPanel';
import { NoticeLine } from '../components/NoticeLine';
import { PathParts, PathText, RenameParts } from '../components/PathText';
import { RebaseState } from '../components/RebaseState';
import { VirtualList } from '../components/VirtualList';
import { useGitAction } from '../hooks/useGitAction';
import { useNoticeOfState } from '../hooks/useNoticeOfState';
import { changesKey } from '../lib/gitAction';
import { readings as appliedReadings } from '../lib/worktreeReadings';
import { useRefreshOnFocus } from '../hooks/useRefreshOnFocus';
import { useRepositoryActivity } from '../hooks/useRepositoryActivity';
import * as checks from '../lib/changeChecks';
import { coalesce } from '../lib/coalesce';
import {
  isBinaryRefusal,
  joinRename,
  modeLabel,
  renameOldMode,
  sideNames,
  splitPath,
  tooLargeLimit,
  type DiffMode,
} from '../lib/diffView';
import * as git from '../lib/git';
import { invoke, listen } from '../lib/ipc';
import { inRebase } from '../lib/rebase';
import type { BranchCommit, ChangedFile, DiffStatEntry, GitOpResult, StashEntry, WorktreeChanges, WorktreeStatus } from '../lib/records';
import {
  changeSummary,
  detachedText,
  fileCount,
  GROUP_TITLES,
  listRows,
  pushBlock,
  pushOutcome,
  shortHash,
  statOf,
  statText,
  workingRows,
  type FileRow,
  type ReviewRow,
} from '../lib/reviewList';
import type { ProjectRow, WorkstreamRow } from '../lib/store';
import type { FileDiff } from '../lib/workstreamRecords';
import { autoSavedText } from '../lib/workstreamView';
import { DiffView } from './DiffView';
import { SAVED_EVENT } from './WorkstreamView';

// The working tree (staged and not), the branch against its base, or one commit.
type View = 'working' | 'against_base' | `commit:${string}`;
type Diff = { key: string; diff: FileDiff; from?: string } | { key: string; error: string } | null;
interface Failure {
  text: string;
  details: string;
}

const ROW = 26;
const VIEWS: Array<[View, string]> = [
  ['working', 'Changes'],
  ['against_base', 'Against the base branch'],
];
const STATUS_MARK: Record<WorktreeStatus, string> = {
  added: 'A',
  modified: 'M',
  deleted: 'D',
  renamed: 'R',
  untracked: 'U',
  conflicted: '!',
};
const BUSY = 'Another git action is running';

// A rename is read as two files: the old path's last committed text (or
// the base's) and the new path's text in the view.
async function readDiff(worktreePath: string, row: FileRow, head: string): Promise<FileDiff> {
  const { path, from, mode } = row;
  if (from === undefined) return invoke('get_file_diff', { worktreePath, filePath: path, diffMode: mode });
  const [old, now] = await Promise.all([
    invoke('get_file_diff', { worktreePath, filePath: from, diffMode: renameOldMode(mode, head) }),
    invoke('get_file_diff', { worktreePath, filePath: path, diffMode: mode }),
  ]);
  return joinRename(mode, old, now);
}

const statsByPath = (files: DiffStatEntry[]) => new Map(files.map((f) => [f.path, f]));
const label = (row: FileRow) => (row.from !== undefined ? `${row.from} → ${row.path}` : row.path);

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

// git's own short status, read only while it is open (and again with each
// reading of the pane).
function GitStatusText({ worktree, readings }: { worktree: string; readings: number }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState<string | null>(null);
  useEffect(() => {
    if (!open) return;
    let alive = true;
    git.statusShort(worktree).then(
      (t) => alive && setText(t),
      (e) => alive && setText(String(e)),
    );
    return () => {
      alive = false;
    };
  }, [open, worktree, readings]);
  return (
    <details className="git-status" onToggle={(e) => setOpen(e.currentTarget.open)}>
      <summary>git status</summary>
      <pre data-testid="git-status-text">{text ?? 'Reading…'}</pre>
    </details>
  );
}

// The selected workstream's changes as an IDE's git panel shows them: one
// list of its files (in conflict, staged, not staged) with a stage control
// on each row and the commit box in view; the branch against its base and
// each of its commits (checkpoints among them); the diff of the clicked
// file; stash, fetch, pull and push; a stopped rebase with Continue and
// Abort. Reads again after every git action of the window, at the end of
// an agent run or a program in the worktree, on a checkpoint, on focus,
// on Refresh and F5.
export function ReviewPane({ workstream, project }: { workstream: WorkstreamRow; project: ProjectRow }) {
  const worktree = workstream.worktreePath;
  const [view, setView] = useState<View>('working');
  const [changes, setChanges] = useState<WorktreeChanges | null>(null);
  const [commitFiles, setCommitFiles] = useState<{ view: View; files: ChangedFile[] } | null>(null);
  const [stats, setStats] = useState<Map<string, DiffStatEntry>>(() => new Map());
  const [stashes, setStashes] = useState<StashEntry[]>([]);
  const [selected, setSelected] = useState<FileRow | null>(null);
  const [diff, setDiff] = useState<Diff>(null);
  const [split, setSplit] = useState(false);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [loading, setLoading] = useState(false);
  const [readings, setReadings] = useState(0);
  // Clicking the open file again reads its diff again.
  const [asks, setAsks] = useState(0);
  const messageRef = useRef('');
  const reading = useRef(0);
  const viewRef = useRef(view);
  viewRef.current = view;
  const timer = useRef<ReturnType<typeof setTimeout>>();

  // Reads everything the pane shows, each part shown as it comes; only the
  // newest reading is applied, and asks while one runs make one more run.
  const load = useMemo(
    () =>
      coalesce(async () => {
        clearTimeout(timer.current);
        const n = ++reading.current;
        const current = () => n === reading.current;
        const shown = viewRef.current;
        const began = performance.now();
        setLoading(true);
        setReadings((r) => r + 1);
        const counts = git.diffStats(worktree).then(
          (s) => current() && setStats(statsByPath(s.files)),
          () => current() && setStats(new Map()),
        );
        const stashed = git.stashList(worktree).then(
          (s) => current() && setStashes(s),
          () => current() && setStashes([]),
        );
        try {
          const c = await git.worktreeChanges(worktree);
          const files = shown.startsWith('commit:')
            ? await invoke('git_commit_files', { worktreePath: worktree, hash: shown.slice(7) })
            : null;
          if (current()) {
            setChanges(c);
            appliedReadings.applied(worktree, changesKey(c), began);
            setCommitFiles(files && { view: shown, files });
            setFailure(null);
          }
        } catch (e) {
          if (current()) setFailure({ text: `Could not read the changes of ${workstream.name}.`, details: String(e) });
        } finally {
          if (current()) setLoading(false);
        }
        await Promise.all([counts, stashed]);
      }),
    [worktree, workstream.name],
  );

  useRefreshOnFocus(load);

  // A flood of events reads once, after it calms down.
  const soon = useCallback(() => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => void load(), 300);
  }, [load]);
  useEffect(() => () => clearTimeout(timer.current), []);
  // Followed on disk too: an agent in a terminal, an editor or a dev server
  // changes it without the window knowing.
  useRepositoryActivity([worktree, project.path], soon, [worktree]);

  // Every git action of the pane: one at a time, its result told, the pane
  // read again after it.
  const { busy, notice, setNotice, act } = useGitAction(load);
  useNoticeOfState(notice, setNotice, changesKey(changes));

  useEffect(() => {
    const stops = [
      // Told where the user looks: which files went into which commit.
      listen('checkpoint', ({ payload }) => {
        if (payload.workstream_id !== workstream.id) return;
        void (async () => {
          await load();
          const head = await git.headHash(worktree);
          const files = await invoke('git_commit_files', { worktreePath: worktree, hash: head });
          setNotice({ ok: true, text: autoSavedText(files.length, head), details: payload.message });
        })().catch(console.error);
      }),
      // Session and hook events do not name their worktree: any file change or end of a run reads again.
      listen('session-event', ({ payload }) => {
        if (payload.eventType === 'file_change' || payload.eventType === 'status') soon();
      }),
      listen('hook-event', () => soon()),
    ];
    const saved = (e: Event) => (e as CustomEvent<string>).detail === workstream.id && void load();
    window.addEventListener(SAVED_EVENT, saved);
    return () => {
      window.removeEventListener(SAVED_EVENT, saved);
      for (const s of stops) s.then((u) => u(), console.error);
    };
  }, [workstream.id, worktree, load, soon, setNotice]);

  // The open file's diff, read again with every reading of the pane; the
  // old one stays in view until the new one is there.
  const diffKey = selected ? selected.key : null;
  useEffect(() => {
    if (!selected || !diffKey) return;
    let alive = true;
    readDiff(worktree, selected, changes?.head ?? '').then(
      (d) => alive && setDiff({ key: diffKey, diff: d, from: selected.from }),
      (e) => alive && setDiff({ key: diffKey, error: String(e) }),
    );
    return () => {
      alive = false;
    };
    // `selected` is read through its key.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [worktree, diffKey, readings, asks]);

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'F5') {
      e.preventDefault();
      void load();
    }
  };

  const choose = useCallback(
    (v: View) => {
      if (v === viewRef.current) return void load();
      viewRef.current = v;
      setView(v);
      setSelected(null);
      setDiff(null);
      void load();
    },
    [load],
  );


  const toggle = useCallback(
    (row: FileRow) =>
      void act(
        async () => {
          if (row.group === 'staged') {
            await git.unstageFile(worktree, row.path);
            // A staged rename also staged the removal of its old path.
            if (row.from !== undefined) await git.unstageFile(worktree, row.from);
          } else {
            await git.stageFile(worktree, row.path);
          }
          return null;
        },
        `Could not ${row.group === 'staged' ? 'unstage' : 'stage'} ${label(row)}.`,
      ),
    [act, worktree],
  );

  const commits: BranchCommit[] = changes?.commits ?? [];
  const base = changes?.defaultBranch ?? 'the base branch';
  const rows: ReviewRow[] = useMemo(() => {
    if (!changes) return [];
    if (view === 'working') return workingRows(changes);
    if (view === 'against_base') return listRows(changes.againstBase, 'against_base');
    return commitFiles && commitFiles.view === view ? listRows(commitFiles.files, view as DiffMode) : [];
  }, [changes, commitFiles, view]);
  const listed = view.startsWith('commit:') ? commitFiles?.view === view : changes !== null;

  // A selected file that moved to another group (staged, unstaged) is
  // followed there, so its diff is read in the view that now lists it; one
  // the view no longer lists (committed, reverted) closes its diff.
  useEffect(() => {
    if (!selected || !listed || rows.some((r) => r.key === selected.key)) return;
    const moved = rows.find((r): r is FileRow => r.kind === 'file' && r.path === selected.path);
    setSelected(moved ?? null);
    if (!moved) setDiff(null);
  }, [rows, selected, listed]);
  const count = fileCount(rows);
  const rebasing = inRebase(changes);

  const renderRow = useCallback(
    (row: ReviewRow) => {
      if (row.kind === 'group') {
        return (
          <span className="group-title" tabIndex={-1} data-testid={`group-${row.group}`}>
            {GROUP_TITLES[row.group]} ({row.count.toLocaleString('en')})
          </span>
        );
      }
      const shown = label(row);
      const stat = statOf(row, stats);
      const staged = row.group === 'staged';
      const verb = staged ? 'Unstage' : 'Stage';
      return (
        <>
          <span className={`file-mark status-${row.status}`} title={row.status} aria-hidden="true">
            {STATUS_MARK[row.status]}
          </span>
          <button
            type="button"
            className={row.from !== undefined ? 'review-file rename-row' : splitPath(shown).head ? 'review-file path-split' : 'review-file'}
            title={shown}
            aria-pressed={selected?.key === row.key}
            aria-label={`Show the diff of ${shown} (${row.status}${row.group ? `, ${GROUP_TITLES[row.group].toLowerCase()}` : ''})`}
            onClick={() => {
              setSelected(row);
              setAsks((a) => a + 1);
            }}
          >
            {row.from !== undefined ? <RenameParts from={row.from} to={row.path} /> : <PathParts path={shown} />}
          </button>
          {stat && (
            <span className="file-stat" title={`Against ${base}, uncommitted changes included`}>
              {statText(stat).startsWith('+') ? (
                <>
                  <span className="add">+{stat.additions}</span> <span className="del">−{stat.deletions}</span>
                </>
              ) : (
                statText(stat)
              )}
            </span>
          )}
          {row.group && (
            <button
              type="button"
              className="stage-toggle"
              disabled={busy}
              title={busy ? BUSY : row.group === 'conflicted' ? `Stage ${shown}: marks it resolved` : `${verb} ${shown}`}
              aria-label={`${verb} ${shown}`}
              data-testid={staged ? 'unstage-file' : 'stage-file'}
              onClick={() => toggle(row)}
            >
              {staged ? '−' : '+'}
            </button>
          )}
        </>
      );
    },
    [stats, selected, base, busy, toggle],
  );

  const renderCommit = useCallback(
    (c: BranchCommit) => (
      <button
        type="button"
        aria-pressed={view === `commit:${c.hash}`}
        title={`${c.hash} ${c.message}`}
        aria-label={`Show the files of commit ${c.hash.slice(0, 7)}: ${c.message}`}
        onClick={() => choose(`commit:${c.hash}`)}
      >
        <code>{c.hash.slice(0, 7)}</code> {c.message}
      </button>
    ),
    [view, choose],
  );

  const remote = (result: GitOpResult) => {
    if (!result.success) throw result.message;
    return result.message;
  };
  const actionButton = (text: string, run: Parameters<typeof act>[0], failed: string, why: string | null, testId: string, what: string) => (
    <button type="button" disabled={busy || why !== null} title={busy ? BUSY : why ?? what} data-testid={testId}
      onClick={() => act(run, failed)}>
      {text}
    </button>
  );
  const noOrigin = changes && !checks.canReachOrigin(changes) ? (checks.canFetch(changes) ? 'No remote named origin' : 'No remote') : null;
  const pushWhy = !changes ? 'Reading the changes…' : noOrigin ?? pushBlock(changes);

  const sides = useMemo(() => sideNames(selected?.mode ?? 'unstaged', base), [selected, base]);
  const shownFile = selected && label(selected);
  const detached = changes && detachedText(changes);

  return (
    <aside className="review-pane review-layout" aria-label={`Review of ${workstream.name}`} onKeyDown={onKey} data-testid="review-pane">
      <header className="pane-head">
        <div className="review-head">
          <h2 className="section-title">Review</h2>
          <p className="hint review-facts" aria-live="polite">
            {changes && detached && <span data-testid="review-detached">{detached}</span>}
            {changes && !detached && (
              <>
                <span className="review-branch" title={changes.branch ?? undefined}>{changes.branch}</span>
                {changes.head ? (
                  <>
                    {' · '}HEAD <code data-testid="review-head" title="The commit the worktree has checked out">{shortHash(changes.head)}</code>
                  </>
                ) : (
                  ' · no commit yet'
                )}
              </>
            )}
            {changes && (
              <>
                {' · '}
                <span data-testid="review-ahead">
                  {changes.ahead} ahead, {changes.behind} behind {base}
                </span>
              </>
            )}
            <br />
            <span data-testid="review-status">{changes ? changeSummary(changes) : 'Reading the status…'}</span>
          </p>
        </div>
        <div className="head-actions">
          <button type="button" onClick={() => void load()} title="Read the changes again (F5)"
            aria-label={`Refresh the review of ${workstream.name}`} data-testid="review-refresh">
            Refresh
          </button>
          <span className={loading ? 'loading' : 'loading idle'} role="status" aria-hidden={!loading}
            data-testid={loading ? 'review-loading' : undefined}>
            Loading…
          </span>
        </div>
      </header>
      <GitStatusText worktree={worktree} readings={readings} />
      {failure && <FailureNote failure={failure} testId="review-error" />}
      {changes && rebasing && (
        <RebaseState worktreePath={worktree} changes={changes} disabled={busy ? BUSY : null}
          onResult={(n) => void load().finally(() => setNotice(n))} />
      )}
      {changes && (changes.operation === 'merge' || changes.operation === 'cherry-pick') && (
        <p className="conflict-banner" role="status" data-testid="operation-banner">
          {changes.operation === 'merge' ? 'A merge' : 'A cherry-pick'} is in progress in this worktree: resolve and
          stage its files, then commit to conclude it.
        </p>
      )}
      {changes && changes.staged.length > 0 && !rebasing && changes.operation === null && (
        <p className="hint" data-testid="autosave-waits">
          Automatic checkpoints wait while files are staged: commit them, or unstage them, and saving goes on.
        </p>
      )}
      <div className="review-commit">
        <CommitBox worktreePath={worktree} changes={changes} busy={busy} act={act} messageRef={messageRef}
          blocked={rebasing ? 'A rebase is in progress: stage the resolved files and continue the rebase' : null} />
        <div className="review-actions" role="group" aria-label="Stash and sync">
          {actionButton(
            'Stash',
            async () => {
              const before = await git.stashList(worktree);
              await git.stashPush(worktree, messageRef.current);
              return checks.stashOutcome(before, await git.stashList(worktree));
            },
            'Could not stash the changes.',
            !changes ? 'Reading the changes…' : !checks.hasChanges(changes) ? 'Nothing to stash' : null,
            'review-stash',
            'Set every change aside (untracked files too)',
          )}
          {actionButton(
            'Pop',
            async () => {
              await git.stashPop(worktree);
              return 'Stash applied';
            },
            'Could not apply the stash.',
            stashes.length === 0 ? 'No stash to apply' : null,
            'review-pop',
            `Bring back the latest stash: ${stashes[0]?.message ?? ''}`,
          )}
          {actionButton(
            'Fetch',
            async () => checks.fetchOutcome(changes!, remote(await git.fetchAll(project.path))),
            'The fetch failed.',
            !changes ? 'Reading the changes…' : !checks.canFetch(changes) ? 'No remote' : null,
            'review-fetch',
            'Fetch every remote of the project',
          )}
          {actionButton(
            'Pull',
            async () => remote(await git.pullMain(project.path)) || 'Pulled',
            'The pull failed.',
            noOrigin,
            'review-pull',
            `Pull ${base} from origin into the project checkout`,
          )}
          {actionButton(
            'Push',
            async () => {
              const branch = changes!.branch!;
              const r = await git.pushBranch(project.path, branch);
              remote(r);
              return { ok: true, text: pushOutcome(branch), details: r.remoteUrl || undefined };
            },
            `The push of ${changes?.branch ?? workstream.branchName} failed.`,
            pushWhy,
            'review-push',
            `Push ${changes?.branch ?? workstream.branchName} to origin`,
          )}
        </div>
        {notice && <NoticeLine notice={notice} testId="review-notice" />}
      </div>
      <div className="mode-row" role="radiogroup" aria-label="Which changes">
        {VIEWS.map(([v, text]) => (
          <button key={v} type="button" role="radio" aria-checked={view === v} data-testid={`view-${v}`} onClick={() => choose(v)}>
            {text}
          </button>
        ))}
      </div>
      {/* Below the commit box, what scrolls: the pane's top stays in view. */}
      <div className="review-body">
        <h3>
          History of {changes ? changes.branch ?? 'HEAD' : workstream.branchName}
          {commits.length > 0 && ` (${commits.length.toLocaleString('en')} ahead of ${base})`}
        </h3>
        {changes && commits.length === 0 ? (
          <p className="empty">
            {rebasing ? `No commit replayed onto ${base} yet.` : `No commits ahead of ${base} yet; checkpoints appear here.`}
          </p>
        ) : (
          <VirtualList
            items={commits}
            rowHeight={ROW}
            maxHeight={selected ? 104 : 156}
            getKey={(c) => c.hash}
            renderRow={renderCommit}
            className="review-commits"
            testId="review-commits"
            label={`Commits of ${workstream.branchName}`}
          />
        )}
        <h3 data-testid="review-files-title">
          Files · {view === 'working' ? 'Changes' : modeLabel(view as DiffMode)}
          {listed && ` (${count.toLocaleString('en')})`}
        </h3>
        {!listed && !failure && <p className="notice">Loading…</p>}
        {listed && count === 0 && (
          <p className="empty" data-testid="review-no-files">
            {view === 'working' ? 'No changes in the worktree.' : 'No files in this view.'}
          </p>
        )}
        {listed && count > 0 && (
          <VirtualList
            key={view}
            items={rows}
            rowHeight={ROW}
            maxHeight={selected ? 234 : 390}
            getKey={(r) => r.key}
            renderRow={renderRow}
            rowClassName={(r) => (r.kind === 'group' ? 'group-row' : `file-row status-${r.status}`)}
            className="review-files"
            testId="review-files"
            label={`Files · ${view === 'working' ? 'Changes' : modeLabel(view as DiffMode)}`}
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
              ) : selected.status === 'deleted' && diff.error.startsWith('Cannot read file:') ? (
                <p className="notice" data-testid="diff-deleted">
                  {shownFile} was deleted from the worktree; there is no working file to compare.
                </p>
              ) : (
                <FailureNote failure={{ text: `Could not show the diff of ${shownFile}.`, details: diff.error }} testId="diff-error" />
              )
            ) : (
              <DiffView key={diff.key} diff={diff.diff} path={shownFile} renamedFrom={diff.from} split={split}
                before={sides.before} after={sides.after} />
            )}
          </section>
        )}
      </div>
    </aside>
  );
}

import { memo, useCallback, useMemo, useRef, useState, type MutableRefObject } from 'react';
import { useRefreshOnFocus } from '../hooks/useRefreshOnFocus';
import * as checks from '../lib/changeChecks';
import { useGitAction, type Act } from '../hooks/useGitAction';
import { useNoticeOfState } from '../hooks/useNoticeOfState';
import { coalesce } from '../lib/coalesce';
import { changesKey } from '../lib/gitAction';
import * as git from '../lib/git';
import type { BranchCommit, DiffStatEntry, DiffStats, GitOpResult, StashEntry, WorktreeChanges, WorktreeStatus } from '../lib/records';
import { PathText } from './PathText';
import { VirtualList } from './VirtualList';
import './ChangesPanel.css';
import { NoticeLine, type Notice } from './NoticeLine';
import { pushOutcome, stageAllBlock } from '../lib/reviewList';

export interface ChangesPanelProps {
  worktreePath: string;
  // The project checkout: fetch, pull and push run there.
  projectPath: string;
  branchName: string;
}

type ChangedRow = { path: string; status: WorktreeStatus };

const ROW = 28;

const FileList = memo(function FileList({
  files,
  staged,
  counts,
  busy,
  onToggle,
}: {
  files: ChangedRow[];
  staged: boolean;
  counts: Map<string, DiffStatEntry>;
  busy: boolean;
  onToggle: (path: string, staged: boolean) => void;
}) {
  const verb = staged ? 'Unstage' : 'Stage';
  const renderRow = useCallback(
    (file: ChangedRow) => {
      const stat = counts.get(file.path);
      return (
        <>
          <PathText path={file.path} />
          <span className="status">{file.status}</span>
          {stat && (
            <span className="counts">
              +{stat.additions} −{stat.deletions}
            </span>
          )}
          <button type="button" disabled={busy} aria-label={`${verb} ${file.path}`}
            title={busy ? 'Another git action is running' : undefined} onClick={() => onToggle(file.path, staged)}>
            {verb}
          </button>
        </>
      );
    },
    [counts, busy, verb, onToggle, staged],
  );
  if (files.length === 0) return <p className="empty">{staged ? 'Nothing staged.' : 'No unstaged changes.'}</p>;
  return (
    <VirtualList
      items={files}
      rowHeight={ROW}
      maxHeight={280}
      getKey={(f) => f.path}
      renderRow={renderRow}
      rowClassName={(f) => `changed-file status-${f.status}`}
      className="file-list"
      testId={staged ? 'staged-files' : 'unstaged-files'}
      label={staged ? 'Staged files' : 'Unstaged files'}
    />
  );
});

// The commit message lives here alone: typing redraws this box, not the lists.
export const CommitBox = memo(function CommitBox({
  worktreePath,
  changes,
  busy,
  act,
  messageRef,
  blocked = null,
}: {
  worktreePath: string;
  changes: WorktreeChanges | null;
  busy: boolean;
  act: Act;
  messageRef: MutableRefObject<string>;
  // Why no commit may be made now (a rebase runs), or null.
  blocked?: string | null;
}) {
  const [message, setMessage] = useState('');
  const [confirming, setConfirming] = useState<string | null>(null);
  const stagedCount = changes?.staged.length ?? 0;

  const commit = () =>
    act(async () => {
      const hash = await git.commitStaged(worktreePath, message);
      setMessage('');
      messageRef.current = '';
      return `Committed ${hash.slice(0, 8)}`;
    }, 'The commit was not made.');

  const why = busy
    ? 'Another git action is running'
    : blocked
      ? blocked
      : stagedCount === 0
      ? 'Stage the files to commit first'
      : message.trim() === ''
        ? 'Write a commit message first'
        : confirming !== null
          ? 'Answer the question below first'
          : null;

  const stageWhy = busy ? 'Another git action is running' : changes ? stageAllBlock(changes) : 'Reading the changes…';

  const start = () => {
    if (why) return;
    const warning = changes && checks.commitWarning(changes);
    if (warning) setConfirming(warning);
    else void commit();
  };

  return (
    <>
      <div className="commit-box">
        <textarea
          value={message}
          placeholder="Commit message (Ctrl+Enter commits)"
          aria-label="Commit message"
          onChange={(e) => {
            setMessage(e.target.value);
            messageRef.current = e.target.value;
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && e.ctrlKey) {
              e.preventDefault();
              start();
            }
          }}
          disabled={busy}
        />
        <button type="button" disabled={stageWhy !== null} title={stageWhy ?? 'Stage every change'} data-testid="stage-all"
          onClick={() => act(async () => (await git.stageAll(worktreePath), null), 'Could not stage every change.')}>
          Stage all
        </button>
        <button type="button" disabled={why !== null} title={why ?? `Commit ${stagedCount} staged file(s)`} onClick={start}
          data-testid="commit-button">
          Commit
        </button>
      </div>
      {confirming && (
        <div className="confirm" role="dialog" aria-label="Confirm commit" data-testid="commit-confirm"
          onKeyDown={(e) => e.key === 'Escape' && setConfirming(null)}>
          <p>{confirming}</p>
          <button
            type="button"
            onClick={() => {
              setConfirming(null);
              void commit();
            }}
          >
            Commit anyway
          </button>
          <button type="button" autoFocus onClick={() => setConfirming(null)}>
            Cancel
          </button>
        </div>
      )}
    </>
  );
});

// A workstream's changes: staged and unstaged files with line counts, the
// commits ahead of the default branch, and the staging, commit, stash and
// remote actions. Every action refreshes the picture when it ends; what it
// reports is read back from git, and what cannot apply is disabled.
// Conflicted files stand out, and a commit while any file is conflicted or
// staged with conflict markers waits for a confirmation.
export function ChangesPanel({ worktreePath, projectPath, branchName }: ChangesPanelProps) {
  const [changes, setChanges] = useState<WorktreeChanges | null>(null);
  const [stats, setStats] = useState<DiffStats | null>(null);
  const [stashes, setStashes] = useState<StashEntry[]>([]);
  const messageRef = useRef('');
  // A failed reading is told on the notice line of the actions.
  const note = useRef<(n: Notice) => void>(() => {});

  // Each reading stands alone and is shown when it comes: slow line counts
  // do not hold back the lists. Asks while one runs make one more run.
  const refresh = useMemo(
    () =>
      coalesce(async () => {
        const shown = <T,>(read: Promise<T>, show: (v: T) => void) =>
          read.then(
            (v) => {
              show(v);
              return null;
            },
            (e: unknown) => e,
          );
        const failures = await Promise.all([
          shown(git.worktreeChanges(worktreePath), setChanges),
          shown(
            git.diffStats(worktreePath).catch((e: unknown) => {
              setStats(null);
              throw e;
            }),
            setStats,
          ),
          shown(git.stashList(worktreePath), setStashes),
        ]);
        const failed = failures.find((f) => f !== null);
        if (failed) note.current({ ok: false, text: `Could not read the changes in ${worktreePath}.`, details: String(failed) });
      }),
    [worktreePath],
  );

  useRefreshOnFocus(refresh);
  const { busy, notice, setNotice, act } = useGitAction(refresh);
  useNoticeOfState(notice, setNotice, changesKey(changes));
  note.current = setNotice;

  const toggle = useCallback(
    (path: string, staged: boolean) =>
      void act(
        async () => {
          await (staged ? git.unstageFile : git.stageFile)(worktreePath, path);
          return null;
        },
        `Could not ${staged ? 'unstage' : 'stage'} ${path}.`,
      ),
    [act, worktreePath],
  );

  const remote = (result: GitOpResult) => {
    if (!result.success) throw result.message;
    return result.message;
  };

  // Every git action is a button that is disabled while any action runs.
  const actionButton = (label: string, run: Parameters<Act>[0], failed: string, why: string | null = null) => (
    <button type="button" disabled={busy || why !== null} title={busy ? 'Another git action is running' : why ?? undefined}
      onClick={() => act(run, failed)}>
      {label}
    </button>
  );

  const conflicted = changes ? checks.conflictedPaths(changes) : [];
  const originReachable = changes !== null && checks.canReachOrigin(changes);
  const noOrigin = changes && !originReachable ? (checks.canFetch(changes) ? 'No remote named origin' : 'No remote') : null;

  // A rename's statistics are keyed "old<TAB>new"; its status row names the new path.
  const counts = useMemo(
    () =>
      new Map(
        (stats?.files ?? []).map((f) => [f.status === 'renamed' ? f.path.slice(f.path.indexOf('\t') + 1) : f.path, f]),
      ),
    [stats],
  );
  const staged = changes?.staged ?? EMPTY;
  const unstaged = changes?.unstaged ?? EMPTY;

  return (
    <section
      className="changes-panel"
      aria-label="Changes"
      onKeyDown={(e) => {
        if (e.key === 'F5') {
          e.preventDefault();
          void refresh();
        }
      }}
    >
      <header className="changes-summary">
        <h2 className="section-title">Changes</h2>
        {changes ? (
          <p>
            {branchName} vs {changes.defaultBranch}: {changes.ahead} ahead, {changes.behind} behind
            {stats && ` · +${stats.totalAdditions} −${stats.totalDeletions}`}
          </p>
        ) : (
          <span className="loading" role="status">Loading…</span>
        )}
      </header>

      <h3>Staged ({staged.length.toLocaleString('en')})</h3>
      <FileList files={staged} staged counts={counts} busy={busy} onToggle={toggle} />

      <h3>Unstaged ({unstaged.length.toLocaleString('en')})</h3>
      <FileList files={unstaged} staged={false} counts={counts} busy={busy} onToggle={toggle} />

      {conflicted.length > 0 && (
        <p className="conflict-banner" role="alert" data-testid="conflict-banner">
          {conflicted.length === 1 ? '1 file is' : `${conflicted.length} files are`} in conflict: resolve the
          markers, then stage {conflicted.length === 1 ? 'it' : 'them'}.
        </p>
      )}

      <CommitBox worktreePath={worktreePath} changes={changes} busy={busy} act={act} messageRef={messageRef} />

      <div className="stash-actions">
        {actionButton(
          'Stash',
          async () => {
            const before = await git.stashList(worktreePath);
            await git.stashPush(worktreePath, messageRef.current);
            return checks.stashOutcome(before, await git.stashList(worktreePath));
          },
          'Could not stash the changes.',
          !changes || !checks.hasChanges(changes) ? 'Nothing to stash' : null,
        )}
        {actionButton(
          'Pop',
          async () => {
            await git.stashPop(worktreePath);
            return 'Stash applied';
          },
          'Could not apply the stash.',
          stashes.length === 0 ? 'No stash to apply' : null,
        )}
      </div>

      <div className="remote-actions">
        {actionButton(
          'Fetch',
          async () => checks.fetchOutcome(changes!, remote(await git.fetchAll(projectPath))),
          'The fetch failed.',
          !changes || !checks.canFetch(changes) ? 'No remote' : null,
        )}
        {actionButton('Pull', async () => remote(await git.pullMain(projectPath)) || 'Pulled', 'The pull failed.', noOrigin)}
        {actionButton(
          'Push',
          async () => {
            const r = await git.pushBranch(projectPath, branchName);
            remote(r);
            return { ok: true, text: pushOutcome(branchName), details: r.remoteUrl || undefined };
          },
          `The push of ${branchName} failed.`,
          noOrigin,
        )}
        {noOrigin && (
          <span className="remote-note" data-testid="remote-note">
            {noOrigin}
          </span>
        )}
      </div>

      {notice && <NoticeLine notice={notice} testId="changes-notice" />}

      <h3>Commits ahead of {changes?.defaultBranch ?? 'the default branch'}</h3>
      <VirtualList
        items={changes?.commits ?? NO_COMMITS}
        rowHeight={ROW}
        maxHeight={200}
        getKey={(c) => c.hash}
        renderRow={commitRow}
        className="commit-list"
        testId="branch-commits"
        label="Commits ahead of the default branch"
      />
    </section>
  );
}

const EMPTY: ChangedRow[] = [];
const NO_COMMITS: BranchCommit[] = [];
const commitRow = (c: BranchCommit) => (
  <span className="commit-line" title={`${c.hash} ${c.message}`}>
    <code>{c.hash}</code> {c.message}
  </span>
);

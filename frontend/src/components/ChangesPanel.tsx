import { useCallback, useEffect, useState } from 'react';
import * as checks from '../lib/changeChecks';
import * as git from '../lib/git';
import type { DiffStats, GitOpResult, StashEntry, WorktreeChanges, WorktreeStatus } from '../lib/records';
import './ChangesPanel.css';

export interface ChangesPanelProps {
  worktreePath: string;
  // The project checkout: fetch, pull and push run there.
  projectPath: string;
  branchName: string;
}

// A workstream's changes: staged and unstaged files with line counts, the
// commits ahead of the default branch, and the staging, commit, stash and
// remote actions. Every action refreshes the picture when it ends; what it
// reports is read back from git, and what cannot apply is disabled.
// Conflicted files stand out, and a commit while any file is conflicted or
// staged with conflict markers waits for a confirmation.
export function ChangesPanel({ worktreePath, projectPath, branchName }: ChangesPanelProps) {
  const [changes, setChanges] = useState<WorktreeChanges | null>(null);
  const [stats, setStats] = useState<DiffStats | null>(null);
  const [message, setMessage] = useState('');
  const [notice, setNotice] = useState<{ ok: boolean; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [stashes, setStashes] = useState<StashEntry[]>([]);
  const [confirming, setConfirming] = useState<string | null>(null);

  // Each reading stands alone: failed line counts still leave the lists.
  const refresh = useCallback(async () => {
    const [c, s, l] = await Promise.allSettled([
      git.worktreeChanges(worktreePath),
      git.diffStats(worktreePath),
      git.stashList(worktreePath),
    ]);
    if (c.status === 'fulfilled') setChanges(c.value);
    setStats(s.status === 'fulfilled' ? s.value : null);
    if (l.status === 'fulfilled') setStashes(l.value);
    const failed = [c, s, l].find((r): r is PromiseRejectedResult => r.status === 'rejected');
    if (failed) setNotice({ ok: false, text: String(failed.reason) });
  }, [worktreePath]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  // Runs one action; a rejected call or a record with success false is shown.
  const act = async (run: () => Promise<string | null>) => {
    setBusy(true);
    try {
      const text = await run();
      if (text !== null) setNotice({ ok: true, text });
    } catch (e) {
      setNotice({ ok: false, text: String(e) });
    } finally {
      setBusy(false);
      await refresh();
    }
  };

  const remote = (result: GitOpResult) => {
    if (!result.success) throw result.message;
    return result.message;
  };

  // Every git action is a button that is disabled while any action runs.
  const actionButton = (label: string, run: () => Promise<string | null>, disabled = false) => (
    <button type="button" disabled={busy || disabled} onClick={() => act(run)}>
      {label}
    </button>
  );

  const commit = async () => {
    const hash = await git.commitStaged(worktreePath, message);
    setMessage('');
    return `Committed ${hash.slice(0, 8)}`;
  };

  const conflicted = changes ? checks.conflictedPaths(changes) : [];
  const originReachable = changes !== null && checks.canReachOrigin(changes);

  // A rename's statistics are keyed "old<TAB>new"; its status row names the new path.
  const counts = new Map(
    (stats?.files ?? []).map((f) => [f.status === 'renamed' ? f.path.slice(f.path.indexOf('\t') + 1) : f.path, f]),
  );

  const fileRow = (file: { path: string; status: WorktreeStatus }, staged: boolean) => {
    const stat = counts.get(file.path);
    return (
      <li key={`${staged ? 's' : 'u'}:${file.path}`} className={`changed-file status-${file.status}`}>
        <span className="path">{file.path}</span>
        <span className="status">{file.status}</span>
        {stat && (
          <span className="counts">
            +{stat.additions} −{stat.deletions}
          </span>
        )}
        {actionButton(staged ? 'Unstage' : 'Stage', async () => {
          await (staged ? git.unstageFile : git.stageFile)(worktreePath, file.path);
          return null;
        })}
      </li>
    );
  };

  return (
    <section className="changes-panel" aria-label="Changes">
      <header className="changes-summary">
        <h2 className="section-title">Changes</h2>
        {changes && (
          <p>
            {branchName} vs {changes.defaultBranch}: {changes.ahead} ahead, {changes.behind} behind
            {stats && ` · +${stats.totalAdditions} −${stats.totalDeletions}`}
          </p>
        )}
      </header>

      <h3>Staged</h3>
      <ul className="file-list" data-testid="staged-files">
        {(changes?.staged ?? []).map((f) => fileRow(f, true))}
      </ul>

      <h3>Unstaged</h3>
      <ul className="file-list" data-testid="unstaged-files">
        {(changes?.unstaged ?? []).map((f) => fileRow(f, false))}
      </ul>

      {conflicted.length > 0 && (
        <p className="conflict-banner" role="alert" data-testid="conflict-banner">
          {conflicted.length === 1 ? '1 file is' : `${conflicted.length} files are`} in conflict: resolve the
          markers, then stage {conflicted.length === 1 ? 'it' : 'them'}.
        </p>
      )}

      <div className="commit-box">
        <textarea
          value={message}
          placeholder="Commit message"
          onChange={(e) => setMessage(e.target.value)}
          disabled={busy}
        />
        {actionButton('Stage all', async () => {
          await git.stageAll(worktreePath);
          return null;
        })}
        <button
          type="button"
          disabled={busy || confirming !== null || message.trim() === '' || (changes?.staged.length ?? 0) === 0}
          onClick={() => {
            const warning = changes && checks.commitWarning(changes);
            if (warning) setConfirming(warning);
            else void act(commit);
          }}
        >
          Commit
        </button>
      </div>

      {confirming && (
        <div className="confirm" role="dialog" aria-label="Confirm commit" data-testid="commit-confirm">
          <p>{confirming}</p>
          <button
            type="button"
            onClick={() => {
              setConfirming(null);
              void act(commit);
            }}
          >
            Commit anyway
          </button>
          <button type="button" onClick={() => setConfirming(null)}>
            Cancel
          </button>
        </div>
      )}

      <div className="stash-actions">
        {actionButton(
          'Stash',
          async () => {
            const before = await git.stashList(worktreePath);
            await git.stashPush(worktreePath, message);
            return checks.stashOutcome(before, await git.stashList(worktreePath));
          },
          !changes || !checks.hasChanges(changes),
        )}
        {actionButton(
          'Pop',
          async () => {
            await git.stashPop(worktreePath);
            return 'Stash applied';
          },
          stashes.length === 0,
        )}
      </div>

      <div className="remote-actions">
        {actionButton(
          'Fetch',
          async () => checks.fetchOutcome(changes!, remote(await git.fetchAll(projectPath))),
          !changes || !checks.canFetch(changes),
        )}
        {actionButton('Pull', async () => remote(await git.pullMain(projectPath)) || 'Pulled', !originReachable)}
        {actionButton(
          'Push',
          async () => {
            const r = await git.pushBranch(projectPath, branchName);
            const text = remote(r);
            return r.remoteUrl ? `${text}: ${r.remoteUrl}` : text;
          },
          !originReachable,
        )}
        {changes && !originReachable && (
          <span className="remote-note" data-testid="remote-note">
            {checks.canFetch(changes) ? 'No remote named origin' : 'No remote'}
          </span>
        )}
      </div>

      {notice && (
        <p className={notice.ok ? 'notice' : 'notice error'} role="status" data-testid="changes-notice">
          {notice.text}
        </p>
      )}

      <h3>Commits ahead of {changes?.defaultBranch ?? 'the default branch'}</h3>
      <ul className="commit-list" data-testid="branch-commits">
        {(changes?.commits ?? []).map((c) => (
          <li key={c.hash}>
            <code>{c.hash}</code> {c.message}
          </li>
        ))}
      </ul>
    </section>
  );
}

import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../../lib/ipc';
import {
  ageText,
  autoCleanedText,
  branchState,
  confirmationText,
  mayBePartlyMerged,
  formatBytes,
  isEmptyScan,
  worktreeKeptReason,
  worktreeState,
  type ProjectResourceScan,
  type Removal,
} from '../../lib/projectTools';
import '../ChangesPanel.css';
import './CleanupPage.css';
import { useRefreshOnFocus } from '../../hooks/useRefreshOnFocus';
import { NoticeLine, type Notice } from '../NoticeLine';

interface Props {
  projectPath: string;
  // What the window still uses; never offered for deletion.
  knownWorktreePaths?: string[];
  knownBranchNames?: string[];
}

type Load = { state: 'loading' } | { state: 'error'; details: string } | { state: 'ready'; scan: ProjectResourceScan };


function removalLabel(r: Removal): string {
  if (r.kind === 'worktree') return r.item.dirName;
  if (r.kind === 'branch') return r.item.name;
  return r.item.path;
}

// Worktrees and branches that workstreams left in one project, and the
// hook and attachment files the scan could not remove, each removable
// after a confirmation that says what goes.
export function CleanupPage({ projectPath, knownWorktreePaths = [], knownBranchNames = [] }: Props) {
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const [pending, setPending] = useState<Removal | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const known = JSON.stringify([knownWorktreePaths, knownBranchNames]);

  const refresh = useCallback(async () => {
    setLoad({ state: 'loading' });
    try {
      const [wt, br] = JSON.parse(known) as [string[], string[]];
      const scan = await invoke('scan_project_resources', {
        projectPath,
        knownWorktreePaths: wt,
        knownBranchNames: br,
      });
      // A branch squash merged and worked on since: how many commits the merge took.
      const orphanBranches = await Promise.all(
        scan.orphanBranches.map(async (b) =>
          mayBePartlyMerged(b)
            ? { ...b, mergedCount: await invoke('git_branch_merged_commits', { projectPath, branchName: b.name }).catch(() => undefined) }
            : b,
        ),
      );
      setLoad({ state: 'ready', scan: { ...scan, orphanBranches } });
    } catch (e) {
      setLoad({ state: 'error', details: String(e) });
    }
  }, [projectPath, known]);

  useRefreshOnFocus(refresh);

  useEffect(() => {
    if (pending) cancelRef.current?.focus();
  }, [pending]);

  const remove = async (r: Removal) => {
    setBusy(true);
    try {
      if (r.kind === 'worktree') await invoke('remove_worktree', { projectPath, slug: r.item.dirName });
      else if (r.kind === 'branch') await invoke('git_delete_branch', { projectPath, branchName: r.item.name });
      else await invoke('clean_stale_file', { path: r.item.path });
      setNotice({ ok: true, text: `Deleted ${removalLabel(r)}.` });
    } catch (e) {
      setNotice({ ok: false, text: `Could not delete ${removalLabel(r)}.`, details: String(e) });
    } finally {
      setBusy(false);
      setPending(null);
      void refresh();
    }
  };

  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === 'F5') {
      e.preventDefault();
      void refresh();
    }
    if (e.key === 'Escape' && pending && !busy) setPending(null);
  };

  const askButton = (r: Removal) => (
    <button
      type="button"
      disabled={busy}
      title={busy ? 'Another deletion is running' : undefined}
      aria-label={`Delete ${removalLabel(r)}`}
      data-testid="cleanup-delete"
      onClick={() => setPending(r)}
    >
      Delete…
    </button>
  );

  return (
    <section className="cleanup-page" aria-labelledby="cleanup-title" onKeyDown={onKey} data-testid="cleanup-page">
      <header className="cleanup-head">
        <h2 id="cleanup-title" className="section-title">
          Clean up leftovers
        </h2>
        <button type="button" onClick={() => void refresh()} disabled={load.state === 'loading'} title="Scan again (F5)">
          Refresh
        </button>
      </header>
      <p className="cleanup-project" title={projectPath}>
        {projectPath}
      </p>

      {notice && <NoticeLine notice={notice} testId="cleanup-notice" />}

      {pending && (
        <div className="confirm" role="alertdialog" aria-labelledby="cleanup-confirm-text" data-testid="cleanup-confirm">
          <p id="cleanup-confirm-text">{confirmationText(pending, load.state === 'ready' ? load.scan.defaultBranch : undefined)}</p>
          <button type="button" ref={cancelRef} disabled={busy} onClick={() => setPending(null)}>
            Cancel
          </button>
          <button
            type="button"
            className="danger"
            disabled={busy}
            data-testid="cleanup-confirm-delete"
            onClick={() => void remove(pending)}
          >
            {busy ? 'Deleting…' : 'Delete'}
          </button>
        </div>
      )}

      {load.state === 'loading' && <p role="status">Scanning the project…</p>}
      {load.state === 'error' && (
        <div className="notice error" role="alert">
          <p>The project could not be scanned. Check that the folder exists and try Refresh.</p>
          <details>
            <summary>Details</summary>
            <pre>{load.details}</pre>
          </details>
        </div>
      )}
      {load.state === 'ready' && (
        <>
          {autoCleanedText(load.scan.autoCleanedCount) && <p className="cleanup-auto">{autoCleanedText(load.scan.autoCleanedCount)}</p>}
          {isEmptyScan(load.scan) && <p data-testid="cleanup-empty">Nothing left behind: no unused worktrees, branches or stale files.</p>}
          {load.scan.orphanWorktrees.length > 0 && (
            <>
              <h3>Worktree folders no workstream uses</h3>
              <ul className="cleanup-list" data-testid="cleanup-worktrees">
                {load.scan.orphanWorktrees.map((w) => {
                  const kept = worktreeKeptReason(w);
                  return (
                    <li key={w.path}>
                      <span className="cleanup-name" title={w.path}>
                        {w.dirName}
                      </span>
                      <span className="meta">
                        {formatBytes(w.sizeBytes)} · {worktreeState(w)} · changed {ageText(w.lastModified)}
                      </span>
                      {kept ? (
                        <span className="cleanup-kept" data-testid="cleanup-kept">
                          {kept}
                        </span>
                      ) : (
                        askButton({ kind: 'worktree', item: w })
                      )}
                    </li>
                  );
                })}
              </ul>
            </>
          )}
          {load.scan.orphanBranches.length > 0 && (
            <>
              <h3>Branches no workstream uses</h3>
              <ul className="cleanup-list" data-testid="cleanup-branches">
                {load.scan.orphanBranches.map((b) => (
                  <li key={b.name}>
                    <span className="cleanup-name">{b.name}</span>
                    <span className="meta" title={b.lastCommitDate}>
                      {branchState(b, load.scan.defaultBranch)}
                    </span>
                    {askButton({ kind: 'branch', item: b })}
                  </li>
                ))}
              </ul>
            </>
          )}
          {load.scan.staleFiles.length > 0 && (
            <>
              <h3>Files the scan could not remove</h3>
              <ul className="cleanup-list" data-testid="cleanup-stale">
                {load.scan.staleFiles.map((f) => (
                  <li key={f.path}>
                    <span className="cleanup-name" title={f.path}>
                      {f.path}
                    </span>
                    <span className="meta">{formatBytes(f.sizeBytes)}</span>
                    {askButton({ kind: 'stale', item: f })}
                  </li>
                ))}
              </ul>
            </>
          )}
        </>
      )}
    </section>
  );
}

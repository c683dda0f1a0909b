import { useCallback, useEffect, useState, type FormEvent } from 'react';
import * as git from '../lib/git';
import * as road from '../lib/mergeRoad';
import type { BranchHistory, BranchHistoryCommit, PreflightResult } from '../lib/records';
import './ChangesPanel.css';
import './BranchPanel.css';
import { PathText } from './PathText';
import { TextField } from './TextField';
import { VirtualList } from './VirtualList';
import { NoticeLine, type Notice } from './NoticeLine';

const NONE: BranchHistoryCommit[] = [];

export interface Target {
  projectPath: string;
  branchName: string;
  worktreePath: string;
}


// An error as a sentence, git's own text one click away.
const failure = (what: string, e: unknown): Notice => ({ ok: false, text: what, details: String(e) });


const ROW = 26;

function CommitRow({ commit, fork }: { commit: BranchHistoryCommit; fork: boolean }) {
  return (
    <>
      <code title={commit.hash}>{road.shortHash(commit.hash)}</code>{' '}
      <span className="subject" title={commit.message}>{commit.message}</span>{' '}
      <span className="meta">
        {commit.author}, {road.commitTime(commit.timestamp)}
      </span>
      {fork && <span className="badge"> fork point</span>}
    </>
  );
}

// A history as a list that draws only the rows in view when it is long.
function CommitList({ commits, fork, testId, label }: {
  commits: BranchHistoryCommit[];
  fork: BranchHistoryCommit | null;
  testId: string;
  label: string;
}) {
  return (
    <VirtualList
      items={commits}
      rowHeight={ROW}
      maxHeight={260}
      getKey={(c) => c.hash}
      renderRow={(c) => <CommitRow commit={c} fork={c === fork} />}
      rowClassName={(c) => (c === fork ? 'fork-point' : undefined)}
      className="commit-list"
      testId={testId}
      label={label}
    />
  );
}

// Until workstreams exist, a project folder and a branch typed here open the
// branch's history and the road to the default branch: check, merge or
// squash merge, bring the project checkout to the new head, delete the
// merged branch; or rebase the branch onto the default branch.
// Given a workstream's project, branch and worktree it opens the road at once.
export function BranchPanel({ target: fixed }: { target?: Target } = {}) {
  const [projectInput, setProjectInput] = useState('');
  const [branchInput, setBranchInput] = useState('');
  const [worktreeInput, setWorktreeInput] = useState('');
  const [target, setTarget] = useState<Target | null>(null);

  if (fixed) return <BranchRoad key={`${fixed.projectPath}\n${fixed.branchName}\n${fixed.worktreePath}`} {...fixed} />;

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const projectPath = projectInput.trim();
    const branchName = branchInput.trim();
    if (projectPath === '' || branchName === '') return;
    const worktreePath = worktreeInput.trim() || road.defaultWorktree(projectPath, branchName);
    setTarget({ projectPath, branchName, worktreePath });
  };

  const input = (label: string, testId: string, value: string, set: (v: string) => void, placeholder = label) => (
    <TextField label={label} placeholder={placeholder} testId={testId} value={value} onChange={set} />
  );

  return (
    <section className="branch-opener" aria-label="Branch">
      <form className="opener-form" onSubmit={submit}>
        {input('Project folder', 'branch-project', projectInput, setProjectInput)}
        {input('Branch', 'branch-name', branchInput, setBranchInput)}
        {input(
          'Worktree folder',
          'branch-worktree',
          worktreeInput,
          setWorktreeInput,
          road.defaultWorktree(projectInput.trim(), branchInput.trim()) || 'Worktree folder',
        )}
        <button
          type="submit"
          data-testid="open-branch"
          disabled={projectInput.trim() === '' || branchInput.trim() === ''}
          title={projectInput.trim() === '' || branchInput.trim() === '' ? 'Name a project folder and a branch' : undefined}
        >
          Open branch
        </button>
      </form>
      {target && <BranchRoad key={`${target.projectPath}\n${target.branchName}\n${target.worktreePath}`} {...target} />}
    </section>
  );
}

function BranchRoad({ projectPath, branchName, worktreePath }: Target) {
  const [history, setHistory] = useState<BranchHistory | null>(null);
  const [contentMerged, setContentMerged] = useState<boolean | null>(null);
  const [sinceFork, setSinceFork] = useState<BranchHistoryCommit[]>([]);
  const [changed, setChanged] = useState<string[] | null>(null);
  const [loading, setLoading] = useState(true);
  const [readError, setReadError] = useState<Notice | null>(null);
  const [preflight, setPreflight] = useState<PreflightResult | null>(null);
  const [kind, setKind] = useState<road.MergeKind>('squash');
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [confirm, setConfirm] = useState<{ text: string; label: string; run: () => Promise<void> } | null>(null);
  // The checks the last merge was made after: they decide whether updating
  // the project checkout needs a question first.
  const [mergedAfter, setMergedAfter] = useState<PreflightResult | null | undefined>(undefined);
  const merged = mergedAfter !== undefined;
  const [synced, setSynced] = useState(false);
  const [rebaseConflicts, setRebaseConflicts] = useState<string[]>([]);

  const refresh = useCallback(async () => {
    setLoading(true);
    const [h, c, s, f] = await Promise.allSettled([
      git.branchHistory(projectPath, branchName),
      git.branchContentMerged(projectPath, branchName),
      git.mainCommitsSinceFork(projectPath, branchName),
      worktreePath ? git.changedFilesVsMain(worktreePath) : Promise.resolve(null),
    ]);
    setHistory(h.status === 'fulfilled' ? h.value : null);
    setContentMerged(c.status === 'fulfilled' ? c.value : null);
    setSinceFork(s.status === 'fulfilled' ? s.value : []);
    setChanged(f.status === 'fulfilled' ? f.value : null);
    const failed = [h, c, s].find((r): r is PromiseRejectedResult => r.status === 'rejected');
    setReadError(failed ? failure(`Could not read the history of ${branchName}.`, failed.reason) : null);
    setLoading(false);
  }, [projectPath, branchName, worktreePath]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  // Escape closes the question without doing anything.
  useEffect(() => {
    if (!confirm) return;
    const close = (e: KeyboardEvent) => e.key === 'Escape' && setConfirm(null);
    window.addEventListener('keydown', close);
    return () => window.removeEventListener('keydown', close);
  }, [confirm]);

  const act = async (run: () => Promise<Notice | null>) => {
    setBusy(true);
    setNotice(null);
    try {
      const n = await run();
      if (n) setNotice(n);
    } catch (e) {
      setNotice(failure('The git action failed.', e));
    } finally {
      setBusy(false);
      await refresh();
    }
  };

  const fork = history ? road.forkPoint(history) : null;
  const state = history ? road.mergedState(history, contentMerged) : null;
  const squashMessage = message ?? road.defaultSquashMessage(history, branchName);
  const availability = road.mergeAvailability(preflight, kind, squashMessage, busy);
  const warning = preflight ? road.mergeWarning(preflight) : null;
  const slug = road.slugOf(branchName);

  const check = () =>
    act(async () => {
      setPreflight(null);
      setPreflight(await git.mergePreflight(projectPath, worktreePath, branchName));
      return null;
    });

  const merge = async () => {
    const r =
      kind === 'squash'
        ? await git.squashMerge(projectPath, branchName, slug, squashMessage)
        : await git.mergeBranch(projectPath, branchName, slug);
    if (!r.success) return { ok: false, text: 'The merge was not made; nothing changed.', details: r.message };
    // The default branch moved: the checks no longer hold.
    setMergedAfter(preflight);
    setPreflight(null);
    setSynced(false);
    return { ok: true, text: r.message };
  };

  const sync = async () => {
    await git.syncWorkingDir(projectPath);
    setSynced(true);
    return { ok: true, text: `The project checkout is at the new head of ${history?.defaultBranch ?? 'the default branch'}` };
  };

  const remove = async () => {
    await git.deleteBranch(projectPath, branchName);
    return { ok: true, text: `Deleted branch ${branchName}` };
  };

  const rebase = async () => {
    const r = await git.rebaseOntoMain(worktreePath);
    setRebaseConflicts(r.conflict_files);
    if (r.success) return { ok: true, text: r.message };
    const text =
      r.conflict_files.length > 0
        ? `The rebase stopped on conflicts in ${r.conflict_files.length} file(s); resolve them in the worktree and continue, or abort it with git.`
        : 'git refused to rebase.';
    return { ok: false, text, details: r.message };
  };

  const ask = (text: string, label: string, run: () => Promise<Notice | null>) =>
    setConfirm({ text, label, run: () => act(run) });

  const d = history?.defaultBranch ?? 'the default branch';
  const noWorktree = worktreePath === '' ? 'Name the worktree folder of the branch' : undefined;

  return (
    <section className="branch-panel" aria-label={`Branch ${branchName}`}>
      <header className="changes-summary">
        <h2 className="section-title">Merging {branchName} into {d}</h2>
        <button type="button" onClick={() => void refresh()} disabled={busy} aria-label={`Refresh the merge state of ${branchName}`}
          title={busy ? 'Wait for the running step to end' : 'Read the branch and its merge state again'}>
          Refresh
        </button>
        {loading && <span className="loading" role="status">Loading…</span>}
        {history && history.branchExists && (
          <p data-testid="branch-summary">
            {branchName} vs {d}: {history.ahead} ahead, {history.behind} behind
          </p>
        )}
        {state && (
          <p className={state.merged ? 'merged-state merged' : 'merged-state'} data-testid="merged-state">
            {state.label}
          </p>
        )}
      </header>
      {readError && <NoticeLine notice={readError} testId="history-error" />}

      <h3>Commits of the branch and its fork point</h3>
      <CommitList commits={history?.commits ?? NONE} fork={fork} testId="branch-history" label={`Commits of ${branchName}`} />

      <h3>
        {d} since the fork ({sinceFork.length})
      </h3>
      <CommitList commits={sinceFork} fork={null} testId="main-since-fork" label={`Commits of ${d} since the fork`} />

      {changed && (
        <>
          <h3>Files the branch changed ({changed.length})</h3>
          <VirtualList
            items={changed}
            rowHeight={ROW}
            maxHeight={260}
            getKey={(f) => f}
            renderRow={(f) => <PathText path={f} />}
            className="file-list"
            testId="changed-files"
            label={`Files ${branchName} changed`}
          />
        </>
      )}

      <h3>Merge into {d}</h3>
      <div className="merge-road">
        <button type="button" data-testid="preflight-button" onClick={check} disabled={busy || !!noWorktree} title={noWorktree}>
          Check merge
        </button>
        {preflight && (
          <ul className="preflight" data-testid="preflight" aria-label="Merge checks">
            {preflight.checks.map((c) => (
              <li key={c.key} className={c.passed ? 'passed' : 'failed'}>
                <span className="mark" aria-hidden="true">{c.passed ? '✓' : '✗'}</span>{' '}
                <span className="message">{c.message}</span>
                {c.files.length > 0 && <span className="files"> ({c.files.join(', ')})</span>}
                {road.checkDetail(c) && <span className="detail"> {road.checkDetail(c)}</span>}
              </li>
            ))}
          </ul>
        )}
        <fieldset className="merge-kind">
          <legend>How</legend>
          <label>
            <input type="radio" name="merge-kind" checked={kind === 'squash'} onChange={() => setKind('squash')} />
            Squash merge (one new commit)
          </label>
          <label>
            <input type="radio" name="merge-kind" checked={kind === 'merge'} onChange={() => setKind('merge')} />
            Merge commit
          </label>
        </fieldset>
        {kind === 'squash' && (
          <textarea
            aria-label="Squash commit message"
            data-testid="squash-message"
            value={squashMessage}
            onChange={(e) => setMessage(e.target.value)}
            disabled={busy}
          />
        )}
        <button
          type="button"
          data-testid="merge-button"
          disabled={!availability.enabled}
          title={availability.reason ?? undefined}
          onClick={() => void act(merge)}
        >
          {kind === 'squash' ? 'Squash merge' : 'Merge'} into {d}
        </button>
        {preflight && warning && (
          <button
            type="button"
            data-testid="merge-anyway"
            disabled={busy || (kind === 'squash' && squashMessage.trim() === '')}
            onClick={() => ask(warning, 'Merge anyway', merge)}
          >
            Merge anyway…
          </button>
        )}
      </div>

      {merged && (
        <div className="merge-after">
          <button
            type="button"
            data-testid="sync-button"
            disabled={busy || synced}
            title={synced ? 'Already done' : undefined}
            onClick={() => {
              const w = road.syncWarning(mergedAfter ?? null, projectPath);
              if (w) ask(w, 'Reset the checkout', sync);
              else void act(sync);
            }}
          >
            Update the project checkout
          </button>
        </div>
      )}

      {state?.merged && history?.branchExists && (
        <button
          type="button"
          data-testid="delete-branch"
          disabled={busy}
          onClick={() => ask(`Delete branch ${branchName}? ${state.label}.`, 'Delete branch', remove)}
        >
          Delete branch {branchName}
        </button>
      )}

      <h3>Rebase</h3>
      <button type="button" data-testid="rebase-button" disabled={busy || !!noWorktree} title={noWorktree} onClick={() => void act(rebase)}>
        Rebase onto {d}
      </button>
      {rebaseConflicts.length > 0 && (
        <ul className="file-list conflicts" data-testid="rebase-conflicts" aria-label="Files in conflict">
          {rebaseConflicts.map((f) => (
            <li key={f} className="changed-file status-conflicted">
              <span className="path">{f}</span> <span className="status">conflicted</span>
            </li>
          ))}
        </ul>
      )}

      {confirm && (
        <div className="confirm" role="dialog" aria-label="Confirm" data-testid="branch-confirm">
          <p>{confirm.text}</p>
          <button
            type="button"
            onClick={() => {
              const run = confirm.run;
              setConfirm(null);
              void run();
            }}
          >
            {confirm.label}
          </button>
          <button type="button" onClick={() => setConfirm(null)}>
            Cancel
          </button>
        </div>
      )}

      {notice && <NoticeLine notice={notice} testId="branch-notice" />}
    </section>
  );
}

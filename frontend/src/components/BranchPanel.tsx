import { useEffect, useMemo, useRef, useState, type FormEvent } from 'react';
import { useRefreshOnFocus } from '../hooks/useRefreshOnFocus';
import { useNoticeOfState } from '../hooks/useNoticeOfState';
import { useRepositoryActivity } from '../hooks/useRepositoryActivity';
import { useWhenShown } from '../hooks/useWhenShown';
import { coalesce } from '../lib/coalesce';
import { actThenRead, changesKey, noticeAfter } from '../lib/gitAction';
import * as git from '../lib/git';
import { invoke } from '../lib/ipc';
import * as road from '../lib/mergeRoad';
import { IGNORE_FILE, onlyOwnIgnoreEntry } from '../lib/ownIgnore';
import { inRebase } from '../lib/rebase';
import type { BranchHistory, BranchHistoryCommit, PreflightResult, WorktreeChanges } from '../lib/records';
import { naturalCompare } from '../lib/reviewList';
import { RebaseState } from './RebaseState';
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
      <span className="meta author" title={commit.author}>
        {commit.author},
      </span>{' '}
      <span className="meta when" title={road.commitTime(commit.timestamp)}>
        {road.commitTime(commit.timestamp)}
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

// What a merge made here leaves for the project checkout: the commit it was
// on (the user's changes are read against it) and the files merges brought.
interface Merged {
  since: string | null;
  files: ReadonlySet<string>;
  base: string;
  // The checkout left behind, and what the core said of it.
  path: string;
  said: string | null;
}

// Whether the checkout's .gitignore differs from its staged text only by
// the window's own block; an untracked one (in neither the index nor HEAD)
// must hold the block alone.
async function ownIgnoreOnly(checkout: string): Promise<boolean> {
  const side = (diffMode: string) =>
    invoke('get_file_diff', { worktreePath: checkout, filePath: IGNORE_FILE, diffMode }).then((d) => d, () => null);
  const [staged, working] = await Promise.all([side('staged'), side('unstaged')]);
  if (!working) return false;
  const before = staged ? staged.newContent : working.isNewFile ? '' : null;
  return before !== null && onlyOwnIgnoreEntry(before, working.newContent);
}

interface Question {
  text: string;
  label: string;
  run: () => Promise<void>;
}

function BranchRoad({ projectPath, branchName, worktreePath }: Target) {
  const [history, setHistory] = useState<BranchHistory | null>(null);
  const [contentMerged, setContentMerged] = useState<boolean | null>(null);
  const [sinceFork, setSinceFork] = useState<BranchHistoryCommit[]>([]);
  const [changed, setChanged] = useState<string[] | null>(null);
  const [worktree, setWorktree] = useState<WorktreeChanges | null>(null);
  const [byHand, setByHand] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);
  const [readError, setReadError] = useState<Notice | null>(null);
  const [preflight, setPreflight] = useState<PreflightResult | null>(null);
  const [kind, setKind] = useState<road.MergeKind>('squash');
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [confirm, setConfirm] = useState<Question | null>(null);
  // Set by a merge made here until the project checkout is brought to it.
  const [merged, setMerged] = useState<Merged | null>(null);
  const root = useRef<HTMLElement>(null);
  const shownRef = useRef(false);

  // Everything the road shows, read afresh each time the tab comes into
  // view, on focus, after any git action of the window on this project.
  const refresh = useMemo(
    () =>
      coalesce(async () => {
        setLoading(true);
        const [h, c, s, f, w, b] = await Promise.allSettled([
          git.branchHistory(projectPath, branchName),
          git.branchContentMerged(projectPath, branchName),
          git.mainCommitsSinceFork(projectPath, branchName),
          worktreePath ? git.changedFilesVsMain(worktreePath) : Promise.resolve(null),
          worktreePath ? git.worktreeChanges(worktreePath) : Promise.resolve(null),
          worktreePath ? git.checkpointsByHand(worktreePath) : Promise.resolve([]),
        ]);
        // Only the suggested message needs it: a failed read lists them all.
        setByHand(b.status === 'fulfilled' ? b.value : []);
        setHistory(h.status === 'fulfilled' ? h.value : null);
        setContentMerged(c.status === 'fulfilled' ? c.value : null);
        setSinceFork(s.status === 'fulfilled' ? s.value : []);
        setChanged(f.status === 'fulfilled' && f.value ? [...f.value].sort(naturalCompare) : null);
        setWorktree(w.status === 'fulfilled' ? w.value : null);
        const failed = [h, c, s].find((r): r is PromiseRejectedResult => r.status === 'rejected');
        setReadError(failed ? failure(`Could not read the history of ${branchName}.`, failed.reason) : null);
        setLoading(false);
      }),
    [projectPath, branchName, worktreePath],
  );

  const shown = useWhenShown(root, refresh);
  shownRef.current = shown;
  const whileShown = useMemo(() => () => (shownRef.current ? refresh() : undefined), [refresh]);
  useRefreshOnFocus(whileShown);
  useRepositoryActivity([projectPath, worktreePath], whileShown);

  // A question opens below the road: brought into view, or it is asked unseen.
  const question = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (confirm) question.current?.scrollIntoView?.({ block: 'nearest' });
  }, [confirm]);

  // Escape closes the question without doing anything.
  useEffect(() => {
    if (!confirm) return;
    const close = (e: KeyboardEvent) => e.key === 'Escape' && setConfirm(null);
    window.addEventListener('keydown', close);
    return () => window.removeEventListener('keydown', close);
  }, [confirm]);

  // The result is told with the reading that follows it, never over the
  // state from before the action.
  // So is a question an action asks: its buttons work once it shows.
  const acting = useRef(false);
  const held = useRef<Question | null>(null);
  const act = async (run: () => Promise<Notice | null>) => {
    setBusy(true);
    setNotice(null);
    acting.current = true;
    try {
      const told = await actThenRead(run, 'The git action failed.', refresh);
      setNotice((meanwhile) => noticeAfter(told, meanwhile));
    } finally {
      acting.current = false;
      if (held.current) setConfirm(held.current);
      held.current = null;
      setBusy(false);
    }
  };

  const fork = history ? road.forkPoint(history) : null;
  const state = history ? road.mergedState(history, contentMerged) : null;
  const squashMessage = message ?? road.defaultSquashMessage(history, branchName, byHand);
  const rebasing = inRebase(worktree);
  useNoticeOfState(notice, setNotice, changesKey(worktree));
  // The checks were of the branch before the rebase (wherever it was started).
  useEffect(() => {
    if (rebasing) setPreflight(null);
  }, [rebasing]);
  const availability = rebasing
    ? { enabled: false, reason: 'A rebase is in progress in the worktree: continue or abort it first' }
    : road.mergeAvailability(preflight, kind, squashMessage, busy);
  const warning = preflight ? road.mergeWarning(preflight) : null;
  const slug = road.slugOf(branchName);
  const d = history?.defaultBranch ?? 'the default branch';
  const checkedOut = worktree && worktree.branch === branchName ? worktreePath : null;

  const check = () =>
    act(async () => {
      setPreflight(null);
      const p = await git.mergePreflight(projectPath, worktreePath, branchName);
      const own = road.withOwnIgnoreClean(p, road.blamesOwnIgnore(p) && (await ownIgnoreOnly(projectPath)));
      // Behind, the checkout's index still holds the old head: only what is the user's counts.
      const plan = merged ? await git.updateCheckout(merged.path, merged.since, null).catch(() => null) : null;
      setPreflight(merged ? road.withCheckoutBehind(own, plan, merged.files) : own);
      return null;
    });

  const merge = async () => {
    // What the checkout update needs later, read just before the merge.
    const [before, files] = await Promise.all([
      git.defaultBranchHistory(projectPath, 1).then((h) => h.commits[0]?.hash ?? null, () => null),
      worktreePath ? git.changedFilesVsMain(worktreePath).catch(() => [] as string[]) : Promise.resolve([] as string[]),
    ]);
    const r =
      kind === 'squash'
        ? await git.squashMerge(projectPath, branchName, slug, squashMessage)
        : await git.mergeBranch(projectPath, branchName, slug);
    if (!r.success) return { ok: false, text: 'The merge was not made; nothing changed.', details: r.message };
    // The default branch moved: the checks no longer hold.
    setPreflight(null);
    // Only a checkout of the default branch is left behind by the merge;
    // the core may have brought it along already, and says where it is.
    const [on, head] = await Promise.all([git.currentBranch(projectPath).catch(() => null), git.headHash(projectPath).catch(() => '')]);
    const checkout = r.checkout;
    const where = on === d ? `: ${d} is now at ${head}.` : `. The project checkout is on ${on ?? 'no branch'}, not ${d}: it is unchanged.`;
    if (checkout?.updated || checkout === null || (checkout === undefined && on !== d)) {
      return { ok: true, text: checkout ? `${r.message}${where} ${checkout.message}` : `${r.message}${where}` };
    }
    // A second merge before the update: the checkout is still where the first found it.
    setMerged((prev) => ({
      since: prev?.since ?? checkout?.oldHead ?? before,
      files: new Set([...(prev?.files ?? []), ...files]),
      base: d,
      path: checkout?.path ?? projectPath,
      said: checkout?.message ?? null,
    }));
    return { ok: true, text: `${r.message}${where}` };
  };

  // The core decides at the click what the reset replaces of the user's and
  // resets only once each of those entries was named here and agreed to,
  // keeping the user's copy beside each; declined, nothing changes.
  const sync = async (agreed: string[] | null = null): Promise<Notice | null> => {
    if (!merged) return null;
    const checkout = merged.path;
    const fresh = await git.worktreeChanges(checkout);
    if (fresh.branch !== merged.base) {
      setMerged(null);
      return { ok: true, text: `The project checkout is on ${fresh.branch ?? 'no branch'}, not ${merged.base}: the merge did not change it.` };
    }
    const u = await git.updateCheckout(checkout, merged.since, agreed ?? []);
    if (!u.updated) {
      const question = road.updateQuestion(u, checkout, merged.base);
      if (question === null) return { ok: false, text: 'The project checkout was not updated.', details: u.message };
      const again = agreed !== null ? 'More of yours is in the way than when you were asked. ' : '';
      ask(again + question, 'Reset, keeping my copies', () => sync(road.updateEntries(u)));
      return null;
    }
    setMerged(null);
    return { ok: true, text: road.updateDone(u, merged.base) };
  };

  const remove = async () => {
    // Read again at the click: only a branch whose work is on the default branch goes.
    const [h, c] = await Promise.all([git.branchHistory(projectPath, branchName), git.branchContentMerged(projectPath, branchName)]);
    const now = road.mergedState(h, c);
    const why = road.deleteBlock(now, branchName, null);
    if (why) return { ok: false, text: `${branchName} was not deleted.`, details: why };
    await git.deleteBranch(projectPath, branchName);
    return { ok: true, text: `Deleted branch ${branchName}` };
  };

  const rebase = async () => {
    setPreflight(null);
    const r = await git.rebaseOntoMain(worktreePath);
    // The words a rebase finished after Continue has too; git's own under Details.
    if (r.success) return { ok: true, text: `The rebase is finished: ${branchName} is now on top of ${d}.`, details: r.message };
    const text =
      r.conflict_files.length > 0
        ? `The rebase stopped on conflicts in ${r.conflict_files.length} file(s): resolve them in the worktree, stage them and continue the rebase, or abort it.`
        : 'git refused to rebase.';
    return { ok: false, text, details: r.message };
  };

  const ask = (text: string, label: string, run: () => Promise<Notice | null>) => {
    const q = { text, label, run: () => act(run) };
    if (acting.current) held.current = q;
    else setConfirm(q);
  };

  const noWorktree = worktreePath === '' ? 'Name the worktree folder of the branch' : undefined;
  const deleteWhy = state ? road.deleteBlock(state, branchName, checkedOut) : null;

  return (
    <section className="branch-panel" aria-label={`Branch ${branchName}`} ref={root}>
      <header className="changes-summary">
        <h2 className="section-title">Merging {branchName} into {d}</h2>
        <button type="button" onClick={() => void refresh()} disabled={busy} aria-label={`Refresh the merge state of ${branchName}`}
          title={busy ? 'Wait for the running step to end' : 'Read the branch and its merge state again'} data-testid="merge-refresh">
          Refresh
        </button>
        {/* Always in place, shown while reading: the rows below never move for it. */}
        <span className={loading ? 'loading' : 'loading idle'} role="status" aria-hidden={!loading}>
          Loading…
        </span>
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

      {/* Nothing to click before the first reading: its lists would move the controls under the pointer. */}
      {(history !== null || readError !== null) && (
        <>
          <h3>Commits of the branch and its fork point</h3>
          <CommitList commits={history?.commits ?? NONE} fork={fork} testId="branch-history" label={`Commits of ${branchName}`} />

          <h3>
            {d} since the fork ({sinceFork.length})
          </h3>
          <CommitList commits={sinceFork} fork={null} testId="main-since-fork" label={`Commits of ${d} since the fork`} />

          {changed && !rebasing && (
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
            <button type="button" data-testid="preflight-button" onClick={check} disabled={busy || !!noWorktree || rebasing}
              title={noWorktree ?? (rebasing ? availability.reason ?? undefined : 'Check the worktree, the project checkout and the merge')}>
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
                <input type="radio" name={`merge-kind-${slug}`} checked={kind === 'squash'} onChange={() => setKind('squash')} />
                Squash merge (one new commit)
              </label>
              <label>
                <input type="radio" name={`merge-kind-${slug}`} checked={kind === 'merge'} onChange={() => setKind('merge')} />
                Merge commit
              </label>
            </fieldset>
            {/* The message box stays in place for both kinds, so nothing below moves. */}
            <textarea
              aria-label={kind === 'squash' ? 'Squash commit message' : 'Merge commit message (set by git)'}
              data-testid="squash-message"
              value={kind === 'squash' ? squashMessage : `Merge branch '${branchName}'`}
              onChange={(e) => setMessage(e.target.value)}
              readOnly={kind !== 'squash'}
              disabled={busy}
            />
            <button
              type="button"
              data-testid="merge-button"
              disabled={!availability.enabled}
              title={availability.reason ?? undefined}
              onClick={() => void act(merge)}
            >
              {kind === 'squash' ? 'Squash merge' : 'Merge'} into {d}
            </button>
            {preflight && warning && !rebasing && (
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
              <p className="hint" data-testid="checkout-behind">
                {merged.said ?? `${d} has moved on; the project checkout ${merged.path} still holds its old files and index until it is updated.`}
              </p>
              <button type="button" data-testid="sync-button" disabled={busy} onClick={() => void act(() => sync())}
                title={busy ? 'Another git action is running' : `Reset ${projectPath} to the new head of ${d}; names first what it replaces of yours and keeps your copies`}>
                Update the project checkout
              </button>
            </div>
          )}

          {state?.merged && history?.branchExists && (
            <button
              type="button"
              data-testid="delete-branch"
              disabled={busy || deleteWhy !== null}
              title={busy ? 'Another git action is running' : deleteWhy ?? `Delete the local branch ${branchName}`}
              onClick={() => ask(`Delete branch ${branchName}? ${state.label}.`, 'Delete branch', remove)}
            >
              Delete branch {branchName}
            </button>
          )}

          <h3>Rebase</h3>
          {worktree && rebasing ? (
            <RebaseState worktreePath={worktreePath} changes={worktree} disabled={busy ? 'Another git action is running' : null}
              onResult={(n) => void refresh().finally(() => setNotice(n))} />
          ) : (
            <button type="button" data-testid="rebase-button" disabled={busy || !!noWorktree} title={noWorktree} onClick={() => void act(rebase)}>
              Rebase onto {d}
            </button>
          )}

          {confirm && (
            <div className="confirm" role="dialog" aria-label="Confirm" data-testid="branch-confirm" ref={question}>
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
        </>
      )}
    </section>
  );
}

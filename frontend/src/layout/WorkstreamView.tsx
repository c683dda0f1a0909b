import { useEffect, useState, useSyncExternalStore } from 'react';
import { invoke, programs } from '../lib/ipc';
import { runningFor, runningServers, squashMergedInto, squashMergedText, stopsText } from '../lib/workstreamRemoval';
import type { ProjectRow, WorkstreamRow } from '../lib/store';
import type { Checkpoint } from '../lib/workstreamList';
import { slugOf } from '../lib/workstreamList';
import { autoCheckpointText, checkpointSaved, lastAutoSave, storedTab, storeTab } from '../lib/workstreamView';
import { branchHistory } from '../lib/git';
import { onNewShell } from './navigate';
import { workstreamTabs } from './registry';
import { NoticeLine, type Notice } from '../components/NoticeLine';
import { PathText } from '../components/PathText';
import { takeNotice } from '../lib/workstreamNotices';
import { readings } from '../lib/worktreeReadings';
import { useNoticeOfState } from '../hooks/useNoticeOfState';

// Told to the review pane, which reads the new commit.
export const SAVED_EVENT = 'vantorel-checkpoint-saved';

// The selected workstream in the main pane: its name and folder, a manual
// checkpoint, removal behind a confirmation, and the tabs of the registry.
// Tabs stay mounted while hidden, so a run or a shell goes on. The header
// stays short (the task folded away, one status line) so the session or the
// terminal below gets the height; the open tab outlives a reload.
export function WorkstreamView({
  workstream,
  project,
  checkpoints,
  onRemove,
}: {
  workstream: WorkstreamRow;
  project: ProjectRow;
  checkpoints: Checkpoint[];
  onRemove: (onStep: (text: string) => void, how: { deleteBranch: boolean }) => Promise<void>;
}) {
  const [tab, setTabState] = useState(() => storedTab(workstream.id, workstreamTabs.map((t) => t.id), workstreamTabs[0].id));
  const setTab = (id: string) => {
    setTabState(id);
    storeTab(workstream.id, id);
  };
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(() => takeNotice(workstream.id));
  // A result tells the state it left: a later change, merge or rebase takes it away.
  const state = useSyncExternalStore(readings.subscribe, () => readings.key(workstream.worktreePath));
  useNoticeOfState(notice, setNotice, state);
  const [confirming, setConfirming] = useState(false);
  const [removing, setRemoving] = useState<string | null>(null);
  // What the removal stops, as the question names it: the page's programs
  // of this workstream and the core's dev servers in its folder.
  const running = useSyncExternalStore(programs.subscribe, programs.list);
  const [servers, setServers] = useState<string[]>([]);
  // A squash-merged branch stays unless the question's box says otherwise.
  const [squashed, setSquashed] = useState<string | null>(null);
  const [deleteBranch, setDeleteBranch] = useState(true);
  useEffect(() => {
    if (!confirming) return;
    let alive = true;
    void runningServers(invoke).then((s) => alive && setServers(s));
    setSquashed(null);
    setDeleteBranch(true);
    void squashMergedInto(invoke, project.path, workstream.branchName).then((d) => alive && setSquashed(d));
    return () => {
      alive = false;
    };
  }, [confirming, project.path, workstream.branchName]);
  const stops = stopsText(runningFor(running, workstream, servers));
  const [taskOpen, setTaskOpen] = useState(false);
  // The branch's last auto-save, read when the view opens: one a closed run
  // made is there before this run makes any.
  const [lastSaved, setLastSaved] = useState<number | null>(null);
  useEffect(() => {
    let alive = true;
    branchHistory(project.path, workstream.branchName).then(
      (h) => alive && setLastSaved(lastAutoSave(h.commits)),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [project.path, workstream.branchName]);
  const autoText = autoCheckpointText(checkpoints, undefined, lastSaved ?? workstream.lastCheckpointAt);
  useEffect(() => onNewShell(workstream.id, () => setTab('terminals')), [workstream.id]);

  const save = async () => {
    setSaving(true);
    setNotice(null);
    try {
      const text = await invoke('git_checkpoint', { worktreePath: workstream.worktreePath, message: null });
      // Told once the review pane shows the commit, so that the notice goes
      // with the next change of the worktree and not with this one.
      const since = performance.now();
      window.dispatchEvent(new CustomEvent(SAVED_EVENT, { detail: workstream.id }));
      await readings.after(workstream.worktreePath, since);
      setNotice({ ok: true, text: checkpointSaved(text), details: text });
    } catch (e) {
      setNotice({ ok: false, text: 'The checkpoint could not be saved.', details: String(e) });
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    setRemoving('Removing…');
    setNotice(null);
    try {
      await onRemove(setRemoving, { deleteBranch: squashed !== null && deleteBranch });
    } catch (e) {
      setNotice({ ok: false, text: `${workstream.name} could not be removed.`, details: String(e) });
      setRemoving(null);
      setConfirming(false);
    }
  };

  const taskId = `task-${workstream.id}`;
  return (
    <section className="workstream-view" aria-label={`Workstream ${workstream.name}`} data-testid="workstream-view">
      <header className="workstream-header" data-testid="workstream-header">
        <div className="workstream-line">
          <h2 className="page-title" data-testid="workstream-title" title={workstream.name}>
            {workstream.name}
          </h2>
          {workstream.description && (
            <button type="button" className="task-toggle" aria-expanded={taskOpen} aria-controls={taskId}
              data-testid="task-toggle" title={taskOpen ? 'Fold the task away' : `Task: ${workstream.description}`}
              onClick={() => setTaskOpen(!taskOpen)}>
              Task {taskOpen ? '▴' : '▾'}
            </button>
          )}
          <div className="head-actions">
            <button type="button" disabled={saving} title={saving ? 'Saving…' : 'Commit every change in the worktree now'}
              data-testid="save-checkpoint" onClick={() => void save()}>
              {saving ? 'Saving…' : 'Save checkpoint'}
            </button>
            <button type="button" disabled={confirming} data-testid="remove-workstream"
              aria-label={`Remove workstream ${workstream.name}…`}
              title={confirming ? 'Answer the question below first' : `Remove ${workstream.name}, its folder and its branch if merged`}
              onClick={() => setConfirming(true)}>
              Remove…
            </button>
          </div>
        </div>
        {workstream.description && taskOpen && (
          <p className="task-text" id={taskId} data-testid="task-text">
            {workstream.description}
          </p>
        )}
      </header>
      {confirming && (
        <div className="confirm" role="dialog" aria-label={`Remove ${workstream.name}`} data-testid="remove-confirm"
          onKeyDown={(e) => e.key === 'Escape' && !removing && setConfirming(false)}>
          <p>
            Remove {workstream.name}? The folder {workstream.worktreePath} is deleted, with any change not saved in a
            commit.{' '}
            {squashed
              ? squashMergedText(workstream.branchName, squashed)
              : `The branch ${workstream.branchName} is kept if it has commits not merged into the default branch, and deleted otherwise.`}
          </p>
          {squashed && (
            <p>
              <label data-testid="remove-branch">
                <input type="checkbox" checked={deleteBranch} disabled={removing !== null}
                  onChange={(e) => setDeleteBranch(e.target.checked)} />
                Delete {workstream.branchName} too
              </label>
            </p>
          )}
          {stops && (
            <p data-testid="remove-stops" title="Ended before the folder goes: dev servers get the usual grace to stop">
              {stops}
            </p>
          )}
          <button type="button" disabled={removing !== null} data-testid="remove-confirm-yes" onClick={() => void remove()}>
            {removing ?? `Remove ${slugOf(workstream)}`}
          </button>
          <button type="button" disabled={removing !== null} autoFocus onClick={() => setConfirming(false)}>
            Cancel
          </button>
        </div>
      )}
      {/* Where it works, and the latest result (else the automatic checkpoints), in one line. */}
      <div className="workstream-status">
        <p className="hint workstream-where">
          <code data-testid="workstream-branch" title={workstream.branchName}>{workstream.branchName}</code> in{' '}
          <PathText path={workstream.worktreePath} />
        </p>
        {notice ? (
          <NoticeLine notice={notice} testId="workstream-notice" />
        ) : (
          <p className="hint workstream-auto" aria-live="polite" data-testid="checkpoint-count" title={autoText}>
            {autoText}
          </p>
        )}
      </div>
      <div role="tablist" aria-label="Workstream views" className="tab-row">
        {workstreamTabs.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={tab === t.id} data-testid={`tab-${t.id}`}
            onClick={() => setTab(t.id)}>
            {t.label}
          </button>
        ))}
      </div>
      {workstreamTabs.map((t) => (
        <div key={t.id} role="tabpanel" hidden={tab !== t.id} className="tab-panel">
          {t.render(workstream, project)}
        </div>
      ))}
    </section>
  );
}

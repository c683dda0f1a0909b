import { useState } from 'react';
import { invoke } from '../lib/ipc';
import type { ProjectRow, WorkstreamRow } from '../lib/store';
import type { Checkpoint } from '../lib/workstreamList';
import { slugOf } from '../lib/workstreamList';
import { workstreamTabs } from './registry';
import { NoticeLine, type Notice } from '../components/NoticeLine';
import { PathText } from '../components/PathText';

// Told to the review pane, which reads the new commit.
export const SAVED_EVENT = 'vantorel-checkpoint-saved';

// The selected workstream in the main pane: its name and folder, a manual
// checkpoint, removal behind a confirmation, and the tabs of the registry.
// Tabs stay mounted while hidden, so a run or a shell goes on.
export function WorkstreamView({
  workstream,
  project,
  checkpoints,
  onRemove,
}: {
  workstream: WorkstreamRow;
  project: ProjectRow;
  checkpoints: Checkpoint[];
  onRemove: () => Promise<void>;
}) {
  const [tab, setTab] = useState(workstreamTabs[0].id);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [confirming, setConfirming] = useState(false);
  const [removing, setRemoving] = useState(false);

  const save = async () => {
    setSaving(true);
    try {
      const text = await invoke('git_checkpoint', { worktreePath: workstream.worktreePath, message: null });
      setNotice({ ok: true, text: text.split('\n')[0] });
      window.dispatchEvent(new CustomEvent(SAVED_EVENT, { detail: workstream.id }));
    } catch (e) {
      setNotice({ ok: false, text: 'The checkpoint could not be saved.', details: String(e) });
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    setRemoving(true);
    try {
      await onRemove();
    } catch (e) {
      setNotice({ ok: false, text: `${workstream.name} could not be removed.`, details: String(e) });
      setRemoving(false);
      setConfirming(false);
    }
  };

  return (
    <section className="workstream-view" aria-label={`Workstream ${workstream.name}`} data-testid="workstream-view">
      <header className="pane-head">
        <div className="workstream-head">
          <h2 className="page-title" data-testid="workstream-title">
            {workstream.name}
          </h2>
          <p className="hint workstream-where">
            <code data-testid="workstream-branch">{workstream.branchName}</code> in{' '}
            <PathText path={workstream.worktreePath} />
          </p>
          {workstream.description && <p className="task-text">{workstream.description}</p>}
        </div>
        <div className="head-actions">
          <button type="button" disabled={saving} title={saving ? 'Saving…' : 'Commit every change in the worktree now'}
            data-testid="save-checkpoint" onClick={() => void save()}>
            {saving ? 'Saving…' : 'Save checkpoint'}
          </button>
          <button type="button" disabled={confirming} data-testid="remove-workstream" onClick={() => setConfirming(true)}>
            Remove workstream…
          </button>
        </div>
      </header>
      {confirming && (
        <div className="confirm" role="dialog" aria-label={`Remove ${workstream.name}`} data-testid="remove-confirm"
          onKeyDown={(e) => e.key === 'Escape' && !removing && setConfirming(false)}>
          <p>
            Remove {workstream.name}? The folder {workstream.worktreePath} is deleted, with any change not saved in a
            commit. The branch {workstream.branchName} is kept if it has commits not merged into the default branch, and
            deleted otherwise.
          </p>
          <button type="button" disabled={removing} data-testid="remove-confirm-yes" onClick={() => void remove()}>
            {removing ? 'Removing…' : `Remove ${slugOf(workstream)}`}
          </button>
          <button type="button" disabled={removing} autoFocus onClick={() => setConfirming(false)}>
            Cancel
          </button>
        </div>
      )}
      {notice && <NoticeLine notice={notice} testId="workstream-notice" />}
      <p className="hint" aria-live="polite" data-testid="checkpoint-count">
        {checkpoints.length === 0
          ? 'No automatic checkpoint yet this session (every 5 minutes when there are changes).'
          : `Last automatic checkpoint ${new Date(checkpoints[checkpoints.length - 1].timestamp * 1000).toLocaleTimeString()} · ${checkpoints.length} this session`}
      </p>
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

import { useState, type KeyboardEvent } from 'react';
import { invoke } from '../lib/ipc';
import type { ProjectRow, Store, WorkstreamRow } from '../lib/store';
import { slugOf } from '../lib/workstreamList';

// A task description becomes a workstream: a suggested (editable) name, its
// worktree and branch, its row, and its registration for checkpoints.
export function NewWorkstream({
  project,
  store,
  onCreated,
}: {
  project: ProjectRow;
  store: Store;
  onCreated: (w: WorkstreamRow) => void;
}) {
  const [task, setTask] = useState('');
  const [name, setName] = useState('');
  const [naming, setNaming] = useState(false);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const suggest = async () => {
    if (task.trim() === '') return;
    setNaming(true);
    try {
      setName(await invoke('generate_workstream_name', { prompt: task.trim() }));
    } catch (e) {
      setError(String(e));
    } finally {
      setNaming(false);
    }
  };

  const create = async () => {
    const slug = name.trim();
    if (!slug || creating) return;
    setCreating(true);
    setError(null);
    try {
      const info = await invoke('create_worktree', { projectPath: project.path, slug });
      const made = slugOf({ worktreePath: info.path });
      let row: WorkstreamRow;
      try {
        row = await store.addWorkstream({
          id: crypto.randomUUID(),
          projectId: project.id,
          name: made,
          description: task.trim(),
          worktreePath: info.path,
          branchName: info.branchName,
        });
      } catch (e) {
        // Without its row the worktree would be listed nowhere: take it back.
        await invoke('remove_worktree', { projectPath: project.path, slug: made }).catch(console.error);
        throw e;
      }
      onCreated(row);
      await invoke('checkpoint_register_worktree', { workstreamId: row.id, worktreePath: row.worktreePath }).catch(
        (e) => console.error('checkpoints are not kept for', row.worktreePath, e),
      );
    } catch (e) {
      setError(String(e));
    } finally {
      setCreating(false);
    }
  };

  const why =
    task.trim() === ''
      ? 'Describe the task first'
      : naming
        ? 'A name is being suggested…'
        : name.trim() === ''
          ? 'Suggest or type a name first'
          : creating
            ? 'Creating the worktree…'
            : undefined;

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter' && e.ctrlKey) {
      e.preventDefault();
      if (!why) void create();
    }
  };

  return (
    <section className="new-workstream" aria-label={`New workstream in ${project.name}`}>
      <h2 className="page-title">New workstream in {project.name}</h2>
      <p className="hint">
        The workstream gets its own folder under {project.path}/.vantorel/worktrees and its own branch, so agents never
        touch your checkout.
      </p>
      <label className="field">
        Task
        <textarea
          rows={4}
          value={task}
          placeholder="What should be done? e.g. Add a dark mode toggle to the settings page"
          data-testid="task-description"
          onChange={(e) => setTask(e.target.value)}
          onBlur={() => {
            if (name.trim() === '' && task.trim() !== '' && !naming) void suggest();
          }}
          onKeyDown={onKey}
        />
      </label>
      <div className="opener-form">
        <label className="field">
          Name
          <input
            type="text"
            value={name}
            placeholder={naming ? 'Suggesting a name…' : 'short-branch-name'}
            data-testid="workstream-name"
            onChange={(e) => setName(e.target.value)}
            onKeyDown={onKey}
          />
        </label>
        <button
          type="button"
          disabled={task.trim() === '' || naming}
          title={task.trim() === '' ? 'Describe the task first' : naming ? 'A name is being suggested…' : 'Suggest a name from the task'}
          data-testid="suggest-name"
          onClick={() => void suggest()}
        >
          {naming ? 'Suggesting…' : 'Suggest name'}
        </button>
        <button
          type="button"
          disabled={why !== undefined}
          title={why ?? `Create the workstream vantorel/${name.trim()} (Ctrl+Enter)`}
          data-testid="create-workstream"
          onClick={() => void create()}
        >
          {creating ? 'Creating…' : 'Create workstream'}
        </button>
        {why && <span className="why">{why}</span>}
      </div>
      {error && (
        <div className="notice error" role="alert" data-testid="new-workstream-error">
          The workstream could not be created.
          <details open>
            <summary>Details</summary>
            <pre>{error}</pre>
          </details>
        </div>
      )}
    </section>
  );
}

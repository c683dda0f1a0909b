import { useRef, useState, type KeyboardEvent } from 'react';
import { invoke } from '../lib/ipc';
import type { ProjectRow, Store, WorkstreamRow } from '../lib/store';
import { slugOf } from '../lib/workstreamList';
import { ignoreFileOf, ignoreNote } from '../lib/ownIgnore';
import { leaveNotice } from '../lib/workstreamNotices';

// A task description becomes a workstream: a suggested (editable) name, its
// worktree and branch, its row, and its registration for checkpoints. A
// suggestion never replaces or joins a name the user has typed: one that
// answers after the Name field changed is dropped; the one made on leaving
// the task box only fills a field never typed into, and while the user is in
// that field it waits in the placeholder (an empty field takes it).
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
  const [suggestion, setSuggestion] = useState<string | null>(null);
  const nameField = useRef<HTMLInputElement>(null);
  const [naming, setNaming] = useState(false);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The field as it is now, and whether the user has typed into it.
  const current = useRef({ name: '', typed: false });
  const changeName = (value: string) => {
    current.current = { name: value, typed: true };
    setName(value);
  };

  const suggest = async (asked: boolean) => {
    if (task.trim() === '') return;
    const before = current.current;
    if (!asked && (before.typed || before.name.trim() !== '')) return;
    setNaming(true);
    try {
      const slug = await invoke('generate_workstream_name', { prompt: task.trim() });
      // Typed meanwhile: the user's name stays.
      if (current.current !== before) return;
      setSuggestion(slug);
      if (asked || document.activeElement !== nameField.current) {
        current.current = { name: slug, typed: false };
        setName(slug);
      }
    } catch (e) {
      setError(String(e));
    } finally {
      setNaming(false);
    }
  };

  // What Create uses: the typed name, else the suggestion waiting in the field.
  const chosen = name.trim() || suggestion?.trim() || '';

  const create = async () => {
    const slug = chosen;
    if (!slug || creating) return;
    setCreating(true);
    setError(null);
    try {
      const ignore = () => invoke('read_text_file', { path: ignoreFileOf(project.path) }).catch(() => null);
      const before = await ignore();
      const info = await invoke('create_worktree', { projectPath: project.path, slug });
      const note = ignoreNote(project.path, before, await ignore());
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
      if (note) leaveNotice(row.id, note);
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
        : chosen === ''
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
            if (!naming) void suggest(false);
          }}
          onKeyDown={onKey}
        />
      </label>
      <div className="opener-form new-workstream-row">
        <label className="field">
          Name
          <input
            type="text"
            value={name}
            ref={nameField}
            placeholder={naming ? 'Suggesting a name…' : (suggestion ?? 'short-branch-name')}
            data-testid="workstream-name"
            onChange={(e) => changeName(e.target.value)}
            onKeyDown={onKey}
          />
        </label>
        <button
          type="button"
          disabled={task.trim() === '' || naming}
          title={task.trim() === '' ? 'Describe the task first' : naming ? 'A name is being suggested…' : 'Suggest a name from the task'}
          data-testid="suggest-name"
          onClick={() => void suggest(true)}
        >
          {naming ? 'Suggesting…' : 'Suggest name'}
        </button>
        <button
          type="button"
          disabled={why !== undefined}
          title={why ?? `Create the workstream vantorel/${chosen} (Ctrl+Enter)`}
          data-testid="create-workstream"
          onClick={() => void create()}
        >
          {creating ? 'Creating…' : 'Create workstream'}
        </button>
        {why && <span className="why">{why}</span>}
        {!why && name.trim() === '' && suggestion && (
          <span className="why" data-testid="name-from-suggestion">Left empty, the name is {suggestion}.</span>
        )}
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

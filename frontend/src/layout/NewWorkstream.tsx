import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { invoke } from '../lib/ipc';
import type { ProjectRow, Store, WorkstreamRow } from '../lib/store';
import { slugOf, taskSlug } from '../lib/workstreamList';
import { ignoreFileOf, ignoreNote } from '../lib/ownIgnore';
import { leaveNotice } from '../lib/workstreamNotices';

// A task description becomes a workstream: a suggested (editable) name, its
// worktree and branch, its row, and its registration for checkpoints. A
// suggestion never replaces or joins a name the user has typed: one that
// answers after the Name field changed is dropped; leaving the task box
// offers a slug of the task's own words, only in a field never typed into,
// and while the user goes into that field it waits in the placeholder (an
// empty field takes it). Suggest name asks the model.
// What is typed is kept per project while the page lives, so a form opened
// again finds it; Create hands it to the creation, which opens the new
// workstream only if its form is still shown with nothing new typed in it,
// and otherwise only lists it.
const drafts = new Map<string, { task: string; name: string }>();

export function NewWorkstream({
  project,
  store,
  onCreated,
}: {
  project: ProjectRow;
  store: Store;
  onCreated: (w: WorkstreamRow, open: boolean) => void;
}) {
  const draft = drafts.get(project.id);
  const [task, setTaskState] = useState(draft?.task ?? '');
  const [name, setNameState] = useState(draft?.name ?? '');
  const typed = useRef({ task, name });
  const keep = (next: { task: string; name: string }) => {
    typed.current = next;
    if (next.task === '' && next.name === '') drafts.delete(project.id);
    else drafts.set(project.id, next);
  };
  const setTask = (value: string) => {
    keep({ ...typed.current, task: value });
    setTaskState(value);
  };
  const setName = (value: string) => {
    keep({ ...typed.current, name: value });
    setNameState(value);
  };
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  const [suggestion, setSuggestion] = useState<string | null>(null);
  const nameField = useRef<HTMLInputElement>(null);
  const [naming, setNaming] = useState(false);
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The field as it is now, and whether the user has typed into it.
  const current = useRef({ name, typed: name !== '' });
  const changeName = (value: string) => {
    current.current = { name: value, typed: true };
    setName(value);
  };

  const offer = (slug: string, intoField: boolean) => {
    setSuggestion(slug);
    if (intoField) {
      current.current = { name: slug, typed: false };
      setName(slug);
    }
  };
  // On leaving the task box: its words as a name, once the focus has
  // gone where it goes (into Name, it waits in the placeholder).
  const fromWords = () => {
    const before = current.current;
    const slug = taskSlug(task);
    if (!slug || before.typed) return;
    setTimeout(() => {
      // Suggest name pressed meanwhile: its answer decides.
      if (current.current === before && !asking.current) offer(slug, document.activeElement !== nameField.current);
    }, 0);
  };

  const asking = useRef(false);
  const suggest = async (asked: boolean) => {
    if (task.trim() === '') return;
    const before = current.current;
    if (!asked && (before.typed || before.name.trim() !== '')) return;
    asking.current = true;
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
      asking.current = false;
      setNaming(false);
    }
  };

  // What Create uses: the typed name, else the suggestion waiting in the field.
  const chosen = name.trim() || suggestion?.trim() || '';

  const create = async () => {
    const slug = chosen;
    if (!slug || creating) return;
    const described = task.trim();
    setCreating(true);
    setError(null);
    // The text now belongs to this creation: a form opened meanwhile starts empty.
    drafts.delete(project.id);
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
          description: described,
          worktreePath: info.path,
          branchName: info.branchName,
        });
      } catch (e) {
        // Without its row the worktree would be listed nowhere: take it back.
        await invoke('remove_worktree', { projectPath: project.path, slug: made }).catch(console.error);
        throw e;
      }
      if (note) leaveNotice(row.id, note);
      // Another task typed meanwhile, here or in a form opened since, stays
      // where it is: the new workstream is only listed.
      const untouched = shown.current && typed.current.task.trim() === described;
      if (untouched) keep({ task: '', name: '' });
      else if (shown.current && typed.current.name.trim() === slug) {
        current.current = { name: '', typed: false };
        setName('');
        setSuggestion(null);
      }
      onCreated(row, untouched);
      await invoke('checkpoint_register_worktree', { workstreamId: row.id, worktreePath: row.worktreePath }).catch(
        (e) => console.error('checkpoints are not kept for', row.worktreePath, e),
      );
    } catch (e) {
      // Not made: the form's text is its draft again.
      if (shown.current) keep(typed.current);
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
            if (!naming) fromWords();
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

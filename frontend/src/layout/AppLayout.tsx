import { useState } from 'react';
import { invoke } from '../lib/ipc';
import { selectedWorkstream, type ListState } from '../lib/workstreamList';
import { AddProject } from './AddProject';
import { NewWorkstream } from './NewWorkstream';
import { appPages } from './registry';
import { ReviewPane } from './ReviewPane';
import { Sidebar } from './Sidebar';
import { RecoveryBanner } from '../components/recovery/RecoveryBanner';
import { useWorkspace } from './useWorkspace';
import { WorkstreamView } from './WorkstreamView';
import { StartupNotice } from '../components/startup/StartupNotice';
import { slugOf } from '../lib/workstreamList';
import './layout.css';

function Welcome({ state, onAdd }: { state: ListState; onAdd: () => void }) {
  return (
    <section className="welcome" aria-label="Start">
      <h2 className="page-title">{state.projects.length === 0 ? 'Welcome to Vantorel' : 'Pick a workstream'}</h2>
      <p className="hint">
        A project is a git repository folder. Each task becomes a workstream: its own worktree and branch, where an
        agent works while you review every change.
      </p>
      {state.projects.length === 0 && (
        <button type="button" onClick={onAdd}>
          Add project…
        </button>
      )}
    </section>
  );
}

// The window: sidebar, main pane, and the review pane of the selected workstream.
export function AppLayout() {
  const { store, state, dispatch, reload } = useWorkspace();
  // Workstreams once opened stay mounted (hidden), so their runs and shells go on.
  const [opened, setOpened] = useState<string[]>([]);
  const current = selectedWorkstream(state);
  if (current && !opened.includes(current.id)) setOpened([...opened, current.id]);
  const projectOf = (projectId: string) => state.projects.find((p) => p.id === projectId);
  const s = state.selection;

  const remove = async (id: string) => {
    const w = state.workstreams.find((x) => x.id === id);
    const p = w && projectOf(w.projectId);
    if (!w || !p) return;
    await invoke('remove_worktree', { projectPath: p.path, slug: slugOf(w) });
    await invoke('checkpoint_unregister_worktree', { workstreamId: id }).catch(console.error);
    await store.removeWorkstream(id);
    setOpened((o) => o.filter((x) => x !== id));
    dispatch({ type: 'workstream-removed', id });
  };

  const page = s.kind === 'page' ? appPages.find((p) => p.id === s.id) : undefined;
  const newIn = s.kind === 'new-workstream' ? projectOf(s.projectId) : undefined;
  const currentProject = current ? projectOf(current.projectId) : undefined;

  return (
    <div className="layout">
      <Sidebar state={state} dispatch={dispatch} />
      <main className="main-pane" aria-label="Main">
        <StartupNotice />
        <RecoveryBanner store={store} projects={state.projects} workstreams={state.workstreams} loading={state.loading} reload={reload} />
        {s.kind === 'welcome' && <Welcome state={state} onAdd={() => dispatch({ type: 'select', selection: { kind: 'add-project' } })} />}
        {s.kind === 'add-project' && <AddProject store={store} onAdded={(project) => dispatch({ type: 'project-added', project })} />}
        {newIn && (
          <NewWorkstream key={newIn.id} project={newIn} store={store}
            onCreated={(workstream) => dispatch({ type: 'workstream-added', workstream })} />
        )}
        {page?.render()}
        {opened.map((id) => {
          const w = state.workstreams.find((x) => x.id === id);
          const p = w && projectOf(w.projectId);
          if (!w || !p) return null;
          return (
            <div key={id} hidden={current?.id !== id} className="workstream-slot">
              <WorkstreamView workstream={w} project={p} checkpoints={state.checkpoints[id] ?? []} onRemove={() => remove(id)} />
            </div>
          );
        })}
      </main>
      {current && currentProject ? (
        <ReviewPane key={current.id} workstream={current} project={currentProject} />
      ) : (
        <aside className="review-pane" aria-label="Review">
          <h2 className="section-title">Review</h2>
          <p className="empty">Select a workstream to review its changes.</p>
        </aside>
      )}
    </div>
  );
}

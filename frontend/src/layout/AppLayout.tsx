import { useCallback, useEffect, useRef, useState } from 'react';
import { announce, setAnnouncer } from '../lib/announce';
import { client, invoke, programs } from '../lib/ipc';
import { setPageZoom } from '../lib/pageZoom';
import { fitPanes, nextZoom, PANE_LIMITS, SPLITTERS, storedPanes, storedZoom, storePanes, storeZoom, type PaneSizes } from '../lib/prefs';
import type { Program } from '../lib/running';
import { projectInView, selectedWorkstream, slugOf, stepWorkstream, workstreamsOf, type ListState } from '../lib/workstreamList';
import { AddProject } from './AddProject';
import { onOpenPage, requestNewShell } from './navigate';
import { NewWorkstream } from './NewWorkstream';
import { WorkstreamView } from './WorkstreamView';
import { appPages } from './registry';
import { Modal, ShortcutsDialog } from './ShortcutsDialog';
import { Sidebar } from './Sidebar';
import { RecoveryBanner } from '../components/recovery/RecoveryBanner';
import { Splitter } from './Splitter';
import { useWorkspace } from './useWorkspace';
import { StartupNotice } from '../components/startup/StartupNotice';
import { lazyScreen } from '../components/LazyScreen';
import { forgetTab } from '../lib/workstreamView';
import { runningFor, runningServers, stopRunning } from '../lib/workstreamRemoval';
import './layout.css';

// The first screen is the welcome or the sidebar's list, with its first
// steps (adding a project, a new workstream) at hand. A workstream's view is
// there too (its tabs are fetched when shown), so it is drawn, and takes the
// notice its creation left, before its review pane reads the worktree.
const ProjectPage = lazyScreen(() => import('./ProjectPage').then((m) => m.ProjectPage));
const ReviewPane = lazyScreen(() => import('./ReviewPane').then((m) => m.ReviewPane));

function Welcome({ state, onAdd }: { state: ListState; onAdd: () => void }) {
  return (
    <section className="welcome" aria-label="Start">
      <h2 className="page-title">{state.projects.length === 0 ? 'Welcome to Vantorel' : 'Pick a workstream'}</h2>
      <p className="hint">
        A project is a git repository folder. Each task becomes a workstream: its own worktree and branch, where an
        agent works while you review every change.
      </p>
      {state.projects.length === 0 && (
        <button type="button" onClick={onAdd} data-testid="welcome-add-project">
          Add project…
        </button>
      )}
      <p className="hint">Press Ctrl+/ for the keyboard shortcuts.</p>
    </section>
  );
}

declare global {
  interface Window {
    // Asked by the shell when the window is closed: "close", or "asking"
    // while the page asks the user (and then exits itself).
    __vantorelCloseRequest?: () => Promise<'close' | 'asking'>;
  }
}

// What still runs: what this page started and what an earlier load of it
// left running (the core's sessions also hold runs that have ended, so they
// are not asked for what runs). Waits a moment for what the last load left.
async function stillRunning(): Promise<Program[]> {
  await Promise.race([programs.restored, new Promise((done) => setTimeout(done, 1000))]);
  return programs.list();
}

function useViewportWidth(zoom: number) {
  // CSS pixels across the page: the root's zoom leaves innerWidth as it is.
  const [width, setWidth] = useState(() => Math.floor(window.innerWidth / zoom));
  useEffect(() => {
    const on = () => setWidth(Math.floor(window.innerWidth / zoom));
    on();
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, [zoom]);
  return width;
}

// The window: sidebar, main pane, and the review pane of the selected
// workstream, with splitters between them; page zoom, the shortcut list and
// the question before closing while programs run.
export function AppLayout() {
  const { store, state, dispatch, reload } = useWorkspace();
  // Workstreams once opened stay mounted (hidden), so their runs and shells go on.
  const [opened, setOpened] = useState<string[]>([]);
  const [zoom, setZoom] = useState(storedZoom);
  const [panes, setPanes] = useState<PaneSizes>(storedPanes);
  const [shortcuts, setShortcuts] = useState(false);
  const [closing, setClosing] = useState<Program[] | null>(null);
  const width = useViewportWidth(zoom);
  const fitted = fitPanes(panes, width);

  const current = selectedWorkstream(state);
  if (current && !opened.includes(current.id)) setOpened([...opened, current.id]);
  const projectOf = (projectId: string) => state.projects.find((p) => p.id === projectId);
  const s = state.selection;

  useEffect(() => {
    setPageZoom(zoom);
    storeZoom(zoom);
  }, [zoom]);

  const zoomBy = useCallback((direction: -1 | 0 | 1) => {
    setZoom((z) => {
      const next = nextZoom(z, direction);
      announce(`Zoom ${Math.round(next * 100)} %`);
      return next;
    });
  }, []);

  // The shortcuts read the list as it is when pressed.
  const latest = useRef(state);
  latest.current = state;
  useEffect(() => {
    // Capture: the shortcuts work also while a terminal has the focus.
    const key = (e: KeyboardEvent) => {
      if (!e.ctrlKey || e.altKey || e.metaKey) return;
      const k = e.key;
      const now = latest.current;
      let handled = true;
      if (k === '=' || k === '+') zoomBy(1);
      else if (k === '-' || k === '_') zoomBy(-1);
      else if (k === '0' && !e.shiftKey) zoomBy(0);
      else if (k === '/' || k === '?') setShortcuts(true);
      else if (k === 'PageDown' || k === 'PageUp') {
        const id = stepWorkstream(now, k === 'PageDown' ? 1 : -1);
        if (id) dispatch({ type: 'select', selection: { kind: 'workstream', id } });
      } else if (e.shiftKey && (k === 'N' || k === 'n')) {
        const projectId = projectInView(now);
        dispatch({ type: 'select', selection: projectId ? { kind: 'new-workstream', projectId } : { kind: 'add-project' } });
      } else if (e.shiftKey && (k === 'T' || k === 't') && now.selection.kind === 'workstream') requestNewShell(now.selection.id);
      else handled = false;
      if (handled) {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    window.addEventListener('keydown', key, true);
    return () => window.removeEventListener('keydown', key, true);
  }, [zoomBy, dispatch]);

  useEffect(
    () => onOpenPage((id) => appPages.some((p) => p.id === id) && dispatch({ type: 'select', selection: { kind: 'page', id } })),
    [dispatch],
  );

  useEffect(() => {
    window.__vantorelCloseRequest = async () => {
      const running = await stillRunning();
      if (running.length === 0) return 'close';
      setClosing(running);
      return 'asking';
    };
    return () => {
      delete window.__vantorelCloseRequest;
    };
  }, []);

  const resize = (next: PaneSizes) => {
    setPanes(next);
    storePanes(next);
  };

  // What runs in it ends first (also what a load of the page before this
  // one started there, and dev servers the core runs in its folder), so
  // nothing is left running in a deleted folder.
  const remove = async (id: string, onStep: (text: string) => void, how: { deleteBranch: boolean }) => {
    const w = state.workstreams.find((x) => x.id === id);
    const p = w && projectOf(w.projectId);
    if (!w || !p) return;
    const servers = await runningServers(invoke);
    await stopRunning(client, runningFor(programs.list(), w, servers), onStep);
    onStep('Removing the folder…');
    await invoke('remove_worktree', { projectPath: p.path, slug: slugOf(w) });
    // A squash-merged branch, which the removal keeps, when the question's box asked for it.
    if (how.deleteBranch) {
      onStep('Deleting the branch…');
      await invoke('git_delete_branch', { projectPath: p.path, branchName: w.branchName }).catch(console.error);
    }
    await invoke('checkpoint_unregister_worktree', { workstreamId: id }).catch(console.error);
    await store.removeWorkstream(id);
    forgetTab(id);
    setOpened((o) => o.filter((x) => x !== id));
    dispatch({ type: 'workstream-removed', id });
  };

  const page = s.kind === 'page' ? appPages.find((p) => p.id === s.id) : undefined;
  const newIn = s.kind === 'new-workstream' ? projectOf(s.projectId) : undefined;
  const shownProject = s.kind === 'project' ? projectOf(s.id) : undefined;
  const currentProject = current ? projectOf(current.projectId) : undefined;
  const reviewMax = width - fitted.sidebar - PANE_LIMITS.main - SPLITTERS;
  const sidebarMax = Math.min(PANE_LIMITS.sidebar[1], width - fitted.review - PANE_LIMITS.main - SPLITTERS);

  return (
    <div
      className="layout"
      style={{ gridTemplateColumns: `${fitted.sidebar}px 6px minmax(${PANE_LIMITS.main}px, 1fr) 6px ${fitted.review}px` }}
    >
      <Sidebar state={state} dispatch={dispatch} store={store} />
      <Splitter
        label="Resize the sidebar"
        testId="splitter-sidebar"
        value={fitted.sidebar}
        min={PANE_LIMITS.sidebar[0]}
        max={sidebarMax}
        direction={1}
        onChange={(sidebar) => resize({ ...fitted, sidebar })}
      />
      <main className="main-pane" aria-label="Main">
        <StartupNotice />
        <RecoveryBanner store={store} projects={state.projects} workstreams={state.workstreams} loading={state.loading} reload={reload} />
        {s.kind === 'welcome' && <Welcome state={state} onAdd={() => dispatch({ type: 'select', selection: { kind: 'add-project' } })} />}
        {s.kind === 'add-project' && (
          <AddProject
            store={store}
            onAdded={(project) => dispatch({ type: 'project-added', project })}
            onOpenWorkstream={(id) => dispatch({ type: 'select', selection: { kind: 'workstream', id } })}
          />
        )}
        {newIn && (
          <NewWorkstream key={`${newIn.id}:${s.kind === 'new-workstream' ? (s.form ?? 0) : 0}`} project={newIn} store={store}
            onCreated={(workstream, open) => dispatch({ type: 'workstream-added', workstream, open })} />
        )}
        {shownProject && (
          <ProjectPage key={shownProject.id} project={shownProject} workstreams={workstreamsOf(state, shownProject.id)}
            tab={s.kind === 'project' ? s.tab : undefined}
            onTab={(tab) => dispatch({ type: 'select', selection: { kind: 'project', id: shownProject.id, tab } })}
            onNewWorkstream={() => dispatch({ type: 'select', selection: { kind: 'new-workstream', projectId: shownProject.id } })} />
        )}
        {page?.render()}
        {opened.map((id) => {
          const w = state.workstreams.find((x) => x.id === id);
          const p = w && projectOf(w.projectId);
          if (!w || !p) return null;
          return (
            <div key={id} hidden={current?.id !== id} className="workstream-slot">
              <WorkstreamView workstream={w} project={p} checkpoints={state.checkpoints[id] ?? []} onRemove={(onStep, how) => remove(id, onStep, how)} />
            </div>
          );
        })}
      </main>
      <Splitter
        label="Resize the review pane"
        testId="splitter-review"
        value={fitted.review}
        min={PANE_LIMITS.review[0]}
        max={Math.min(PANE_LIMITS.review[1], reviewMax)}
        direction={-1}
        onChange={(review) => resize({ ...fitted, review })}
      />
      {current && currentProject ? (
        <ReviewPane key={current.id} workstream={current} project={currentProject} />
      ) : (
        <aside className="review-pane" aria-label="Review">
          <h2 className="section-title">Review</h2>
          <p className="empty">Select a workstream to review its changes.</p>
        </aside>
      )}
      <div className="sr-only" aria-live="polite" ref={setAnnouncer} data-testid="announcer" />
      {shortcuts && <ShortcutsDialog onClose={() => setShortcuts(false)} />}
      {closing && (
        <Modal title="Close Vantorel?" onClose={() => setClosing(null)} testId="close-dialog">
          <p>{closing.length === 1 ? 'This program still runs' : `These ${closing.length} programs still run`}; closing the window stops {closing.length === 1 ? 'it' : 'them'}:</p>
          <ul data-testid="close-running">
            {closing.map((p) => (
              <li key={p.key}>{p.label}</li>
            ))}
          </ul>
          <div className="head-actions">
            <button type="button" autoFocus onClick={() => setClosing(null)} data-testid="close-cancel">
              Keep working
            </button>
            <button
              type="button"
              className="danger"
              data-testid="close-confirm"
              onClick={() => void invoke('plugin:process|exit', { code: 0 }).catch(console.error)}
            >
              Close and stop them
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}

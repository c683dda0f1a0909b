import { useCallback, useEffect, useMemo, useReducer } from 'react';
import { invoke, listen } from '../lib/ipc';
import { createStore } from '../lib/store';
import { createRecovery, interruptedBoard } from '../lib/recovery';
import { hashOf, initialList, listReducer, selectionFromHash } from '../lib/workstreamList';

const PAGE_KEY = 'vantorel.page';
function storedPage(): string {
  try {
    return window.localStorage.getItem(PAGE_KEY) ?? '';
  } catch {
    return '';
  }
}
function storePage(hash: string) {
  try {
    window.localStorage.setItem(PAGE_KEY, hash);
  } catch {
    // No storage: the page is not kept across a reload.
  }
}

// Start-up of the window's data: the database is loaded (its migrations run),
// the checkpoint service started, and every listed workstream's worktree
// registered for checkpoints. Checkpoint events update the list.
export function useWorkspace() {
  const store = useMemo(() => createStore(invoke), []);
  // An open app page is kept in the address (#page=ID) and in local storage,
  // so it stays open across a reload, also one the shell makes after the
  // page's web process died (it loads the bare address).
  const [state, dispatch] = useReducer(listReducer, initialList, (s) => {
    const selection = selectionFromHash(window.location.hash) ?? selectionFromHash(storedPage());
    return selection ? { ...s, selection } : s;
  });

  useEffect(() => {
    const sel = state.selection;
    const hash = hashOf(sel);
    if (window.location.hash !== hash) history.replaceState(null, '', hash || window.location.pathname);
    storePage(hash);
  }, [state.selection]);

  const reload = useCallback(async () => {
    try {
      const [projects, workstreams, groups] = await Promise.all([store.projects(), store.workstreams(), store.groups()]);
      dispatch({ type: 'loaded', projects, workstreams, groups });
      return workstreams;
    } catch (error) {
      dispatch({ type: 'load-failed', error: String(error) });
      return null;
    }
  }, [store]);

  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        await store.load();
      } catch (error) {
        if (!gone) dispatch({ type: 'load-failed', error: String(error) });
        return;
      }
      // Before the checkpoint service stamps heartbeats of its own.
      const interrupted = await createRecovery(invoke).find().catch((e) => (console.error(e), []));
      store.setInterrupted(interrupted.map((w) => w.id));
      interruptedBoard.set(interrupted);
      await invoke('checkpoint_start').catch(console.error);
      const workstreams = await reload();
      for (const w of workstreams ?? []) {
        if (w.worktreePath && w.status === 'active') {
          await invoke('checkpoint_register_worktree', { workstreamId: w.id, worktreePath: w.worktreePath }).catch(
            console.error,
          );
        }
      }
    })();
    const stop = listen('checkpoint', ({ payload }) => {
      dispatch({
        type: 'checkpoint',
        workstreamId: payload.workstream_id,
        checkpoint: { timestamp: payload.timestamp, message: payload.message },
      });
      store.checkpointed(payload.workstream_id, payload.timestamp).catch(console.error);
    });
    return () => {
      gone = true;
      stop.then((unlisten) => unlisten(), console.error);
    };
  }, [store, reload]);

  return { store, state, dispatch, reload };
}

export type Workspace = ReturnType<typeof useWorkspace>;

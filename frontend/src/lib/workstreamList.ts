// The sidebar's picture: projects, their workstreams, the selection, and the
// checkpoints seen since start, changed only through this reducer.
import type { ProjectRow, WorkstreamRow } from './store';

export interface Checkpoint {
  timestamp: number;
  message: string;
}

export type Selection =
  | { kind: 'welcome' }
  | { kind: 'add-project' }
  | { kind: 'new-workstream'; projectId: string }
  | { kind: 'workstream'; id: string }
  | { kind: 'page'; id: string };

export interface ListState {
  loading: boolean;
  error: string | null;
  projects: ProjectRow[];
  workstreams: WorkstreamRow[];
  checkpoints: Record<string, Checkpoint[]>;
  selection: Selection;
}

export const initialList: ListState = {
  loading: true,
  error: null,
  projects: [],
  workstreams: [],
  checkpoints: {},
  selection: { kind: 'welcome' },
};

export type ListAction =
  | { type: 'loaded'; projects: ProjectRow[]; workstreams: WorkstreamRow[] }
  | { type: 'load-failed'; error: string }
  | { type: 'project-added'; project: ProjectRow }
  | { type: 'workstream-added'; workstream: WorkstreamRow }
  | { type: 'workstream-removed'; id: string }
  | { type: 'checkpoint'; workstreamId: string; checkpoint: Checkpoint }
  | { type: 'select'; selection: Selection };

// A selection that names something no longer listed falls back to the start.
function valid(state: ListState, s: Selection): Selection {
  if (s.kind === 'workstream' && !state.workstreams.some((w) => w.id === s.id)) return { kind: 'welcome' };
  if (s.kind === 'new-workstream' && !state.projects.some((p) => p.id === s.projectId)) return { kind: 'welcome' };
  return s;
}

export function listReducer(state: ListState, action: ListAction): ListState {
  switch (action.type) {
    case 'loaded': {
      const next = { ...state, loading: false, error: null, projects: action.projects, workstreams: action.workstreams };
      return { ...next, selection: valid(next, state.selection) };
    }
    case 'load-failed':
      return { ...state, loading: false, error: action.error };
    case 'project-added': {
      const known = state.projects.some((p) => p.id === action.project.id);
      const projects = known ? state.projects : [...state.projects, action.project];
      return { ...state, projects, selection: { kind: 'new-workstream', projectId: action.project.id } };
    }
    case 'workstream-added':
      return {
        ...state,
        workstreams: [...state.workstreams.filter((w) => w.id !== action.workstream.id), action.workstream],
        selection: { kind: 'workstream', id: action.workstream.id },
      };
    case 'workstream-removed': {
      const { [action.id]: _gone, ...checkpoints } = state.checkpoints;
      const next = { ...state, workstreams: state.workstreams.filter((w) => w.id !== action.id), checkpoints };
      return { ...next, selection: valid(next, state.selection) };
    }
    case 'checkpoint': {
      // Checkpoints of a workstream this window does not list are not kept.
      if (!state.workstreams.some((w) => w.id === action.workstreamId)) return state;
      const seen = state.checkpoints[action.workstreamId] ?? [];
      const workstreams = state.workstreams.map((w) =>
        w.id === action.workstreamId ? { ...w, lastCheckpointAt: action.checkpoint.timestamp } : w,
      );
      return {
        ...state,
        workstreams,
        checkpoints: { ...state.checkpoints, [action.workstreamId]: [...seen, action.checkpoint] },
      };
    }
    case 'select':
      return { ...state, selection: valid(state, action.selection) };
  }
}

export function workstreamsOf(state: ListState, projectId: string): WorkstreamRow[] {
  return state.workstreams.filter((w) => w.projectId === projectId);
}

export function selectedWorkstream(state: ListState): WorkstreamRow | null {
  const s = state.selection;
  return s.kind === 'workstream' ? (state.workstreams.find((w) => w.id === s.id) ?? null) : null;
}

// The slug is the worktree folder's name: what remove_worktree is given.
export function slugOf(w: Pick<WorkstreamRow, 'worktreePath'>): string {
  const path = w.worktreePath.replace(/\/+$/, '');
  return path.slice(path.lastIndexOf('/') + 1);
}

export function statusText(w: WorkstreamRow, running: boolean): string {
  if (running) return 'Agent running';
  if (w.status !== 'active') return w.status.charAt(0).toUpperCase() + w.status.slice(1);
  return w.lastCheckpointAt ? `Saved ${new Date(w.lastCheckpointAt * 1000).toLocaleTimeString()}` : 'Active';
}

export function pageFromHash(hash: string): string | null {
  const m = /^#page=([\w-]+)$/.exec(hash);
  return m ? m[1] : null;
}

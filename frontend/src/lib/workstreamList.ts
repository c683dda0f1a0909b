// The sidebar's picture: projects, their workstreams, the selection, and the
// checkpoints seen since start, changed only through this reducer.
import type { GroupRow, ProjectRow, WorkstreamRow } from './store';

export interface Checkpoint {
  timestamp: number;
  message: string;
}

export type Selection =
  | { kind: 'welcome' }
  | { kind: 'add-project' }
  // `form` counts the forms asked for while one was shown: each is a new one.
  | { kind: 'new-workstream'; projectId: string; form?: number }
  | { kind: 'workstream'; id: string }
  | { kind: 'project'; id: string; tab?: string }
  | { kind: 'page'; id: string };

export interface ListState {
  loading: boolean;
  error: string | null;
  projects: ProjectRow[];
  groups: GroupRow[];
  workstreams: WorkstreamRow[];
  checkpoints: Record<string, Checkpoint[]>;
  selection: Selection;
}

export const initialList: ListState = {
  loading: true,
  error: null,
  projects: [],
  groups: [],
  workstreams: [],
  checkpoints: {},
  selection: { kind: 'welcome' },
};

export type ListAction =
  | { type: 'loaded'; projects: ProjectRow[]; workstreams: WorkstreamRow[]; groups?: GroupRow[] }
  | { type: 'arranged'; projects: ProjectRow[]; groups: GroupRow[] }
  | { type: 'load-failed'; error: string }
  | { type: 'project-added'; project: ProjectRow }
  | { type: 'project-removed'; id: string }
  // `open`: the new workstream is shown (false: only listed, the user went on).
  | { type: 'workstream-added'; workstream: WorkstreamRow; open?: boolean }
  | { type: 'workstream-removed'; id: string }
  | { type: 'workstream-renamed'; id: string; name: string }
  | { type: 'checkpoint'; workstreamId: string; checkpoint: Checkpoint }
  | { type: 'select'; selection: Selection };

// A selection that names something no longer listed falls back to the start.
function valid(state: ListState, s: Selection): Selection {
  if (s.kind === 'workstream' && !state.workstreams.some((w) => w.id === s.id)) return { kind: 'welcome' };
  if (s.kind === 'new-workstream' && !state.projects.some((p) => p.id === s.projectId)) return { kind: 'welcome' };
  if (s.kind === 'project' && !state.projects.some((p) => p.id === s.id)) return { kind: 'welcome' };
  return s;
}

export function listReducer(state: ListState, action: ListAction): ListState {
  switch (action.type) {
    case 'loaded': {
      const groups = action.groups ?? state.groups;
      const next = { ...state, loading: false, error: null, projects: action.projects, groups, workstreams: action.workstreams };
      return { ...next, selection: valid(next, state.selection) };
    }
    case 'arranged':
      return { ...state, projects: action.projects, groups: action.groups };
    case 'load-failed':
      return { ...state, loading: false, error: action.error };
    case 'project-added': {
      const known = state.projects.some((p) => p.id === action.project.id);
      const projects = known ? state.projects : [...state.projects, action.project];
      return { ...state, projects, selection: { kind: 'new-workstream', projectId: action.project.id } };
    }
    case 'project-removed': {
      const next = { ...state, projects: state.projects.filter((p) => p.id !== action.id) };
      return { ...next, selection: valid(next, state.selection) };
    }
    case 'workstream-added':
      return {
        ...state,
        workstreams: [...state.workstreams.filter((w) => w.id !== action.workstream.id), action.workstream],
        selection: action.open === false ? state.selection : { kind: 'workstream', id: action.workstream.id },
      };
    case 'workstream-removed': {
      const { [action.id]: _gone, ...checkpoints } = state.checkpoints;
      const next = { ...state, workstreams: state.workstreams.filter((w) => w.id !== action.id), checkpoints };
      return { ...next, selection: valid(next, state.selection) };
    }
    case 'workstream-renamed':
      return { ...state, workstreams: state.workstreams.map((w) => (w.id === action.id ? { ...w, name: action.name } : w)) };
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
    case 'select': {
      // New workstream… on a new-workstream form gives a fresh form; the
      // one left goes on creating what it was asked to.
      const was = state.selection;
      const asked = action.selection;
      const selection =
        asked.kind === 'new-workstream' && was.kind === 'new-workstream' && was.projectId === asked.projectId
          ? { ...asked, form: (was.form ?? 0) + 1 }
          : asked;
      return { ...state, selection: valid(state, selection) };
    }
  }
}

export function workstreamsOf(state: ListState, projectId: string): WorkstreamRow[] {
  return state.workstreams.filter((w) => w.projectId === projectId);
}

// The workstream `step` places after (+1) or before (-1) the selected one in
// the sidebar's order, going round at the ends; the first (or last) one
// when none is selected; null when there is none.
export function stepWorkstream(state: ListState, step: -1 | 1): string | null {
  const order = shownOrder(state.projects, state.groups).flatMap((p) => workstreamsOf(state, p.id));
  if (order.length === 0) return null;
  const s = state.selection;
  const at = s.kind === 'workstream' ? order.findIndex((w) => w.id === s.id) : -1;
  if (at < 0) return order[step > 0 ? 0 : order.length - 1].id;
  return order[(at + step + order.length) % order.length].id;
}

// The project a new workstream goes into from anywhere (Ctrl+Shift+N): the
// one in view, else the first in the sidebar; null when there is none.
export function projectInView(state: ListState): string | null {
  const s = state.selection;
  if (s.kind === 'project') return s.id;
  if (s.kind === 'new-workstream') return s.projectId;
  if (s.kind === 'workstream') {
    const w = state.workstreams.find((x) => x.id === s.id);
    if (w) return w.projectId;
  }
  return shownOrder(state.projects, state.groups)[0]?.id ?? null;
}

export function selectedWorkstream(state: ListState): WorkstreamRow | null {
  const s = state.selection;
  return s.kind === 'workstream' ? (state.workstreams.find((w) => w.id === s.id) ?? null) : null;
}

// The slug is the worktree folder's name: what remove_worktree is given.
// Words a branch name does without.
const FILLER = new Set(['a', 'an', 'the', 'to', 'of', 'in', 'on', 'for', 'and', 'or', 'that', 'this', 'with', 'is', 'was', 'be', 'it', 'so', 'as', 'at', 'by']);

// A name from the task's own words: its first few words that say something,
// lower case, joined by hyphens; '' when it has no letter or digit.
export function taskSlug(task: string, words = 4): string {
  const all = task.toLowerCase().match(/[\p{L}\p{N}]+/gu) ?? [];
  const telling = all.filter((w) => !FILLER.has(w));
  return (telling.length > 0 ? telling : all).slice(0, words).join('-').slice(0, 48).replace(/-+$/, '');
}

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

// What the address keeps of the selection, so a reload (also the shell's,
// after the page's web process died) opens the same place: an app page, a
// project's page and tab, or a workstream (which keeps its own tab).
export function hashOf(s: Selection): string {
  if (s.kind === 'page') return `#page=${encodeURIComponent(s.id)}`;
  if (s.kind === 'project') return `#project=${encodeURIComponent(s.id)}${s.tab ? `&tab=${encodeURIComponent(s.tab)}` : ''}`;
  if (s.kind === 'workstream') return `#workstream=${encodeURIComponent(s.id)}`;
  return '';
}

export function selectionFromHash(hash: string): Selection | null {
  const page = pageFromHash(hash);
  if (page) return { kind: 'page', id: page };
  const w = /^#workstream=([\w-]+)$/.exec(hash);
  if (w) return { kind: 'workstream', id: w[1] };
  const m = /^#project=([\w-]+)(?:&tab=([\w-]+))?$/.exec(hash);
  if (!m) return null;
  return m[2] ? { kind: 'project', id: m[1], tab: m[2] } : { kind: 'project', id: m[1] };
}

// ---- groups and order -----------------------------------------------------

export interface Section {
  group: GroupRow | null;
  projects: ProjectRow[];
}

// The sidebar's sections: ungrouped projects first, then each group in its
// order (also an empty one, so it can be dropped onto).
export function sectionsOf(projects: ProjectRow[], groups: GroupRow[]): Section[] {
  const known = new Set(groups.map((g) => g.id));
  const groupOf = (p: ProjectRow) => (p.groupId && known.has(p.groupId) ? p.groupId : null);
  return [
    { group: null, projects: projects.filter((p) => groupOf(p) === null) },
    ...groups.map((g) => ({ group: g, projects: projects.filter((p) => groupOf(p) === g.id) })),
  ];
}

// Projects in the order the sidebar shows them (section by section): the
// order that is written back.
export function shownOrder(projects: ProjectRow[], groups: GroupRow[]): ProjectRow[] {
  return sectionsOf(projects, groups).flatMap((s) => s.projects);
}

// `id` moved one place up (-1) or down (+1) in what the sidebar shows;
// crossing a section's edge moves it into the next section.
export function stepProject(projects: ProjectRow[], groups: GroupRow[], id: string, delta: -1 | 1): ProjectRow[] {
  const sections = sectionsOf(projects, groups);
  const si = sections.findIndex((s) => s.projects.some((p) => p.id === id));
  if (si < 0) return projects;
  const list = sections[si].projects;
  const i = list.findIndex((p) => p.id === id);
  const j = i + delta;
  if (j >= 0 && j < list.length) {
    const moved = [...list];
    [moved[i], moved[j]] = [moved[j], moved[i]];
    sections[si] = { ...sections[si], projects: moved };
    return sections.flatMap((s) => s.projects);
  }
  const target = sections[si + delta];
  if (!target) return projects;
  const project = { ...list[i], groupId: target.group?.id ?? null };
  sections[si] = { ...sections[si], projects: list.filter((p) => p.id !== id) };
  sections[si + delta] = {
    ...target,
    projects: delta < 0 ? [...target.projects, project] : [project, ...target.projects],
  };
  return sections.flatMap((s) => s.projects);
}

// `id` dropped before `beforeId` (taking its group), or at the end of the
// group `groupId` (null: the ungrouped ones) when dropped on a header.
export function dropProject(
  projects: ProjectRow[],
  groups: GroupRow[],
  id: string,
  target: { beforeId: string } | { groupId: string | null },
): ProjectRow[] {
  const moving = projects.find((p) => p.id === id);
  if (!moving || ('beforeId' in target && target.beforeId === id)) return projects;
  const rest = shownOrder(projects, groups).filter((p) => p.id !== id);
  if ('beforeId' in target) {
    const at = rest.findIndex((p) => p.id === target.beforeId);
    if (at < 0) return projects;
    const placed = { ...moving, groupId: rest[at].groupId ?? null };
    return shownOrder([...rest.slice(0, at), placed, ...rest.slice(at)], groups);
  }
  return shownOrder([...rest, { ...moving, groupId: target.groupId }], groups);
}

export function stepGroup(groups: GroupRow[], id: string, delta: -1 | 1): GroupRow[] {
  const i = groups.findIndex((g) => g.id === id);
  const j = i + delta;
  if (i < 0 || j < 0 || j >= groups.length) return groups;
  const moved = [...groups];
  [moved[i], moved[j]] = [moved[j], moved[i]];
  return moved;
}

import { describe, expect, it } from 'vitest';
import type { ProjectRow, WorkstreamRow } from '../src/lib/store';
import {
  dropProject,
  hashOf,
  initialList,
  listReducer,
  pageFromHash,
  projectInView,
  sectionsOf,
  selectionFromHash,
  selectedWorkstream,
  slugOf,
  taskSlug,
  stepGroup,
  stepProject,
  stepWorkstream,
  workstreamsOf,
  type ListAction,
} from '../src/lib/workstreamList';

const project = { id: 'p1', name: 'app', path: '/code/app' };
const ws = (id: string, projectId = 'p1'): WorkstreamRow => ({
  id,
  projectId,
  name: id,
  description: '',
  status: 'active',
  worktreePath: `/code/app/.vantorel/worktrees/${id}-2`,
  branchName: `vantorel/${id}-2`,
  lastCheckpointAt: null,
});
const run = (...actions: ListAction[]) => actions.reduce(listReducer, initialList);

describe('workstream list', () => {
  it('adding a project opens its new-workstream form; creating opens the workstream', () => {
    const s = run(
      { type: 'loaded', projects: [], workstreams: [] },
      { type: 'project-added', project },
      { type: 'project-added', project },
    );
    expect(s.projects).toEqual([project]);
    expect(s.selection).toEqual({ kind: 'new-workstream', projectId: 'p1' });
    const t = listReducer(s, { type: 'workstream-added', workstream: ws('a') });
    expect(selectedWorkstream(t)?.id).toBe('a');
    expect(workstreamsOf(t, 'p1').map((w) => w.id)).toEqual(['a']);
  });

  it('a workstream created while the user went on to another form is listed, not opened over that form', () => {
    const s = run(
      { type: 'loaded', projects: [project], workstreams: [] },
      { type: 'select', selection: { kind: 'new-workstream', projectId: 'p1' } },
      // New workstream… again while the first form creates: a fresh form.
      { type: 'select', selection: { kind: 'new-workstream', projectId: 'p1' } },
    );
    expect(s.selection).toEqual({ kind: 'new-workstream', projectId: 'p1', form: 1 });
    const t = listReducer(s, { type: 'workstream-added', workstream: ws('a'), open: false });
    expect(t.selection).toBe(s.selection);
    expect(workstreamsOf(t, 'p1').map((w) => w.id)).toEqual(['a']);
    // Another project's form is a plain selection.
    const u = listReducer(t, { type: 'select', selection: { kind: 'new-workstream', projectId: 'p2' } });
    expect(u.selection).toEqual({ kind: 'welcome' });
  });

  it('removing the selected workstream drops its checkpoints and goes back to the start', () => {
    const s = run(
      { type: 'loaded', projects: [project], workstreams: [ws('a'), ws('b')] },
      { type: 'select', selection: { kind: 'workstream', id: 'a' } },
      { type: 'checkpoint', workstreamId: 'a', checkpoint: { timestamp: 10, message: 'm' } },
      { type: 'workstream-removed', id: 'a' },
    );
    expect(s.workstreams.map((w) => w.id)).toEqual(['b']);
    expect(s.checkpoints).toEqual({});
    expect(s.selection).toEqual({ kind: 'welcome' });
  });

  it('removing the project in view leaves the others and goes back to the start', () => {
    const other = { ...project, id: 'p2', name: 'other', path: '/tmp/other' };
    const s = run(
      { type: 'loaded', projects: [project, other], workstreams: [] },
      { type: 'select', selection: { kind: 'project', id: 'p2' } },
      { type: 'project-removed', id: 'p2' },
    );
    expect(s.projects).toEqual([project]);
    expect(s.selection).toEqual({ kind: 'welcome' });
    const t = run({ type: 'loaded', projects: [project, other], workstreams: [] }, { type: 'select', selection: { kind: 'project', id: 'p1' } }, { type: 'project-removed', id: 'p2' });
    expect(t.selection).toEqual({ kind: 'project', id: 'p1' });
  });

  it('keeps checkpoints in order for listed workstreams only', () => {
    const s = run(
      { type: 'loaded', projects: [project], workstreams: [ws('a')] },
      { type: 'checkpoint', workstreamId: 'a', checkpoint: { timestamp: 10, message: 'one' } },
      { type: 'checkpoint', workstreamId: 'a', checkpoint: { timestamp: 20, message: 'two' } },
      { type: 'checkpoint', workstreamId: 'gone', checkpoint: { timestamp: 30, message: 'x' } },
    );
    expect(s.checkpoints.a.map((c) => c.message)).toEqual(['one', 'two']);
    expect(s.checkpoints.gone).toBeUndefined();
    expect(s.workstreams[0].lastCheckpointAt).toBe(20);
  });

  it('refuses to select what is not listed, and a reload drops a stale selection', () => {
    const s = run(
      { type: 'loaded', projects: [project], workstreams: [ws('a')] },
      { type: 'select', selection: { kind: 'workstream', id: 'nope' } },
    );
    expect(s.selection).toEqual({ kind: 'welcome' });
    const t = run(
      { type: 'loaded', projects: [project], workstreams: [ws('a')] },
      { type: 'select', selection: { kind: 'workstream', id: 'a' } },
      { type: 'loaded', projects: [project], workstreams: [] },
    );
    expect(t.selection).toEqual({ kind: 'welcome' });
    expect(run({ type: 'load-failed', error: 'no database' })).toMatchObject({ loading: false, error: 'no database' });
  });

  it('takes the slug from the worktree folder, which may carry a retry suffix', () => {
    expect(slugOf(ws('a'))).toBe('a-2');
    expect(slugOf({ worktreePath: '/p/.vantorel/worktrees/x/' })).toBe('x');
  });
});

describe('page in the address', () => {
  it.each([
    ['#page=folder-tools', 'folder-tools'],
    ['#page=', null],
    ['#page=a/b', null],
    ['', null],
  ])('%s names %s', (hash, id) => {
    expect(pageFromHash(hash)).toBe(id);
  });
});

describe('project groups and order', () => {
  const groups = [
    { id: 'g1', name: 'Work' },
    { id: 'g2', name: 'Play' },
  ];
  const p = (id: string, groupId: string | null = null) => ({ id, name: id, path: `/code/${id}`, groupId });
  const projects = [p('a'), p('b', 'g1'), p('c'), p('d', 'g1'), p('e', 'g2'), p('f', 'gone')];
  const shown = (list: ProjectRow[]) =>
    sectionsOf(list, groups).map((s) => `${s.group?.name ?? '-'}: ${s.projects.map((x) => x.id).join(' ')}`);

  it('shows ungrouped projects first, then each group in order; a vanished group reads as none', () => {
    expect(shown(projects)).toEqual(['-: a c f', 'Work: b d', 'Play: e']);
  });

  it.each([
    ['c', -1, ['-: c a f', 'Work: b d', 'Play: e']],
    ['f', 1, ['-: a c', 'Work: f b d', 'Play: e']],
    ['b', -1, ['-: a c f b', 'Work: d', 'Play: e']],
    ['d', 1, ['-: a c f', 'Work: b', 'Play: d e']],
    ['e', 1, ['-: a c f', 'Work: b d', 'Play: e']],
    ['a', -1, ['-: a c f', 'Work: b d', 'Play: e']],
  ] as const)('Alt+arrow on %s (%i) gives %j', (id, delta, expected) => {
    expect(shown(stepProject(projects, groups, id, delta))).toEqual(expected);
  });

  it('a drop before a project takes its group; a drop on a header goes to the end of that group', () => {
    expect(shown(dropProject(projects, groups, 'a', { beforeId: 'd' }))).toEqual(['-: c f', 'Work: b a d', 'Play: e']);
    expect(shown(dropProject(projects, groups, 'e', { groupId: 'g1' }))).toEqual(['-: a c f', 'Work: b d e', 'Play: ']);
    expect(shown(dropProject(projects, groups, 'b', { groupId: null }))).toEqual(['-: a c f b', 'Work: d', 'Play: e']);
    expect(dropProject(projects, groups, 'a', { beforeId: 'a' })).toBe(projects);
    expect(dropProject(projects, groups, 'zz', { groupId: 'g1' })).toBe(projects);
  });

  it('moves groups and keeps the ends', () => {
    expect(stepGroup(groups, 'g2', -1).map((g) => g.id)).toEqual(['g2', 'g1']);
    expect(stepGroup(groups, 'g2', 1)).toBe(groups);
  });

  it('a project page of a project no longer listed falls back to the start', () => {
    const s = run(
      { type: 'loaded', projects: [project], workstreams: [], groups: [] },
      { type: 'select', selection: { kind: 'project', id: 'p1' } },
    );
    expect(s.selection).toEqual({ kind: 'project', id: 'p1' });
    expect(listReducer(s, { type: 'loaded', projects: [], workstreams: [] }).selection).toEqual({ kind: 'welcome' });
  });
});

describe('the selection in the address', () => {
  it.each([
    [{ kind: 'page', id: 'settings' }, '#page=settings'],
    [{ kind: 'project', id: '0b7e-41' }, '#project=0b7e-41'],
    [{ kind: 'project', id: '0b7e-41', tab: 'folder-tools' }, '#project=0b7e-41&tab=folder-tools'],
    // A reload lost the selected workstream.
    [{ kind: 'workstream', id: '5f1c-9a' }, '#workstream=5f1c-9a'],
  ] as const)('%o is kept as %s and read back', (selection, hash) => {
    expect(hashOf(selection)).toBe(hash);
    expect(selectionFromHash(hash)).toEqual(selection);
  });

  it('keeps nothing of a form, and reads nothing odd', () => {
    expect(hashOf({ kind: 'add-project' })).toBe('');
    expect(hashOf({ kind: 'new-workstream', projectId: 'p1' })).toBe('');
    for (const odd of ['', '#project=', '#project=a&tab=', '#project=a b', '#page=x&tab=y', '#other=1', '#workstream=', '#workstream=a&tab=b'])
      expect(selectionFromHash(odd)).toBeNull();
  });
});

describe('keys that move between workstreams', () => {
  const other = { id: 'p2', name: 'api', path: '/code/api', groupId: 'g1' };
  const grouped = run({
    type: 'loaded',
    // The group's project is listed first but shown after the ungrouped one.
    projects: [other, project],
    groups: [{ id: 'g1', name: 'Clients' }],
    workstreams: [ws('b2', 'p2'), ws('a1'), ws('a2')],
  });
  const at = (selection: Parameters<typeof listReducer>[1] & { type: 'select' }) => listReducer(grouped, selection);

  it.each([
    ['nothing selected, next', { kind: 'welcome' }, 1, 'a1'],
    ['nothing selected, previous', { kind: 'welcome' }, -1, 'b2'],
    ['within a project', { kind: 'workstream', id: 'a1' }, 1, 'a2'],
    ['into the next section', { kind: 'workstream', id: 'a2' }, 1, 'b2'],
    ['round from the last', { kind: 'workstream', id: 'b2' }, 1, 'a1'],
    ['round from the first', { kind: 'workstream', id: 'a1' }, -1, 'b2'],
  ] as const)('%s', (_, selection, step, next) => {
    expect(stepWorkstream(at({ type: 'select', selection }), step)).toBe(next);
  });

  it('has nowhere to go without workstreams', () => {
    expect(stepWorkstream(run({ type: 'loaded', projects: [project], workstreams: [] }), 1)).toBeNull();
  });

  it.each([
    ['a workstream: its project', { kind: 'workstream', id: 'b2' }, 'p2'],
    ['a project page', { kind: 'project', id: 'p2' }, 'p2'],
    ['the new-workstream form', { kind: 'new-workstream', projectId: 'p2' }, 'p2'],
    ['an app page: the first project shown', { kind: 'page', id: 'settings' }, 'p1'],
  ] as const)('a new workstream goes into the project in view: %s', (_, selection, projectId) => {
    expect(projectInView(at({ type: 'select', selection }))).toBe(projectId);
  });

  it('a new workstream has no project to go into before one is added', () => {
    expect(projectInView(run({ type: 'loaded', projects: [], workstreams: [] }))).toBeNull();
  });
});

describe('a name from the task\'s words', () => {
  it.each([
    ['Note in the readme that an agent was here', 'note-readme-agent-here'],
    ['  Fix: the login_form crashes (again!) on Safari 17  ', 'fix-login-form-crashes'],
    ['Übersetze die Änderungen ins Deutsche', 'übersetze-die-änderungen-ins'],
    ['to the of', 'to-the-of'],
    ['!!! ???', ''],
    ['a'.repeat(80), 'a'.repeat(48)],
  ])('%j gives %j', (task, slug) => expect(taskSlug(task)).toBe(slug));
});

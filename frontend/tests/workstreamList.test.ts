import { describe, expect, it } from 'vitest';
import type { WorkstreamRow } from '../src/lib/store';
import { initialList, listReducer, pageFromHash, selectedWorkstream, slugOf, workstreamsOf, type ListAction } from '../src/lib/workstreamList';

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

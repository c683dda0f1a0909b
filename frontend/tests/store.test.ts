import { describe, expect, it } from 'vitest';
import type { Invoke } from '../src/lib/commands';
import { createStore, DB, folderName } from '../src/lib/store';

type Call = { command: string; args: { db?: string; query?: string; values?: unknown[] } };

function recorder(answers: Record<string, unknown[]> = {}) {
  const calls: Call[] = [];
  const invoke = (async (command: string, args: Call['args']) => {
    calls.push({ command, args });
    if (command === 'plugin:sql|select') return (answers[args.query ?? ''] ?? []) as unknown;
    return { rowsAffected: 1, lastInsertId: 0 };
  }) as unknown as Invoke;
  return { calls, store: createStore(invoke) };
}

// Text a folder or a task may hold that would change a statement built by hand.
const HOSTILE = `/tmp/o'; DROP TABLE projects; --`;

describe('database rows', () => {
  it('writes every value as a bound parameter, never into the statement', async () => {
    const { calls, store } = recorder();
    await store.addProject(HOSTILE);
    await store.addWorkstream({
      id: 'w1',
      projectId: 'p1',
      name: 'fix-it',
      description: `task'); DELETE FROM workstreams; --`,
      worktreePath: `${HOSTILE}/.vantorel/worktrees/fix-it`,
      branchName: 'vantorel/fix-it',
    });
    await store.checkpointed('w1', 1700000000);
    await store.removeProject(`p1' OR '1'='1`);
    await store.removeWorkstream(`w1' OR '1'='1`);
    const writes = calls.filter((c) => c.command !== 'plugin:sql|load');
    expect(writes.length).toBeGreaterThan(0);
    for (const c of writes) {
      expect(c.args.db).toBe(DB);
      const placeholders = new Set(c.args.query!.match(/\$\d+/g) ?? []);
      expect(placeholders.size).toBe(c.args.values!.length);
      expect(c.args.query).not.toContain("'; DROP");
      expect(c.args.query).not.toContain('DELETE FROM workstreams;');
      expect(c.args.query).not.toContain("w1'");
      expect(c.args.query).not.toContain("p1'");
    }
    const insert = calls.find((c) => c.args.query?.startsWith('INSERT INTO projects'))!;
    expect(insert.args.values!.slice(1, 3)).toEqual(['o\'; DROP TABLE projects; --', HOSTILE]);
    const ws = calls.find((c) => c.args.query?.startsWith('INSERT INTO workstreams'))!;
    expect(ws.args.values!.slice(0, 7)).toEqual([
      'w1',
      'p1',
      'fix-it',
      `task'); DELETE FROM workstreams; --`,
      'active',
      `${HOSTILE}/.vantorel/worktrees/fix-it`,
      'vantorel/fix-it',
    ]);
    expect(calls[calls.length - 1].args).toMatchObject({ query: 'DELETE FROM workstreams WHERE id = $1', values: [`w1' OR '1'='1`] });
  });

  it('writes group names, memberships and the order as bound parameters', async () => {
    const { calls, store } = recorder();
    const g = await store.addGroup(HOSTILE);
    await store.renameGroup(g.id, `x'); DROP TABLE project_groups; --`);
    await store.setProjectGroup(`p1' OR '1'='1`, g.id);
    await store.setProjectGroup('p2', null);
    await store.orderProjects(['p2', `p1' OR '1'='1`]);
    await store.orderGroups([g.id]);
    await store.removeGroup(g.id);
    const writes = calls.filter((c) => c.command === 'plugin:sql|execute');
    for (const c of writes) {
      const placeholders = new Set(c.args.query!.match(/\$\d+/g) ?? []);
      expect(placeholders.size).toBe(c.args.values!.length);
      expect(c.args.query).not.toContain('DROP');
      expect(c.args.query).not.toContain("OR '1'");
    }
    expect(writes.find((c) => c.args.query!.startsWith('INSERT INTO project_groups'))!.args.values).toContain(HOSTILE);
    // Moving a project to no group only removes its membership.
    const p2 = writes.filter((c) => c.args.values!.includes('p2') && c.args.query!.includes('project_group_members'));
    expect(p2.map((c) => c.args.query!.split(' ')[0])).toEqual(['DELETE']);
    const order = writes.filter((c) => c.args.query!.startsWith('UPDATE projects SET sort_order'));
    expect(order.map((c) => c.args.values)).toEqual([[0, 'p2'], [1, `p1' OR '1'='1`]]);
  });

  it('reads a project without a group as ungrouped', async () => {
    const { calls, store } = recorder();
    await store.projects();
    const q = calls[0].args.query!;
    const { store: filled } = recorder({ [q]: [{ id: 'a', name: 'app', path: '/a', group_id: null }, { id: 'b', name: 'b', path: '/b', group_id: 'g' }] });
    expect(await filled.projects()).toEqual([
      { id: 'a', name: 'app', path: '/a', groupId: null },
      { id: 'b', name: 'b', path: '/b', groupId: 'g' },
    ]);
  });

  it('keeps the first row of a folder added twice', async () => {
    const q = 'SELECT id, name, path FROM projects WHERE path = $1';
    const { calls, store } = recorder({ [q]: [{ id: 'old', name: 'app', path: '/code/app' }] });
    expect(await store.addProject('/code/app')).toEqual({ id: 'old', name: 'app', path: '/code/app' });
    expect(calls.some((c) => c.args.query?.startsWith('INSERT'))).toBe(false);
  });

  it('reads workstream rows with missing columns as empty', async () => {
    const q =
      "SELECT id, project_id, name, description, status, worktree_path, branch_name, last_checkpoint_at FROM workstreams WHERE status != 'archived' ORDER BY created_at";
    const { store } = recorder({
      [q]: [{ id: 'w', project_id: 'p', name: 'n', description: null, status: 'paused', worktree_path: null, branch_name: 'b', last_checkpoint_at: 5 }],
    });
    expect(await store.workstreams()).toEqual([
      { id: 'w', projectId: 'p', name: 'n', description: '', status: 'paused', worktreePath: '', branchName: 'b', lastCheckpointAt: 5 },
    ]);
  });

  it.each([
    ['/home/me/code/app', 'app'],
    ['/home/me/code/app/', 'app'],
    ['/', '/'],
  ])('names the project of %s %s', (path, name) => {
    expect(folderName(path)).toBe(name);
  });
});

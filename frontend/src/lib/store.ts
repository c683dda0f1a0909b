// Projects and workstreams as rows of the application database. Every value
// goes in as a bound parameter ($1, $2 …); no statement is built from text
// the user or the disk supplied.
import type { Invoke } from './commands';
import type { SqlRow } from './records';

export const DB = 'sqlite:vantorel.db';

export interface ProjectRow {
  id: string;
  name: string;
  path: string;
  // The group the sidebar shows it under; none or null: ungrouped.
  groupId?: string | null;
}

export interface GroupRow {
  id: string;
  name: string;
}

// 'interrupted' is never stored: an active row the last run left running.
export type WorkstreamStatus = 'active' | 'paused' | 'complete' | 'error' | 'archived' | 'interrupted';

export interface WorkstreamRow {
  id: string;
  projectId: string;
  name: string;
  description: string;
  status: WorkstreamStatus;
  worktreePath: string;
  branchName: string;
  lastCheckpointAt: number | null;
}

const now = () => Math.floor(Date.now() / 1000);
const text = (v: SqlRow[string]) => (typeof v === 'string' ? v : '');
const num = (v: SqlRow[string]) => (typeof v === 'number' ? v : null);

// The last component of a folder path: the project's name in the sidebar.
export function folderName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const name = trimmed.slice(trimmed.lastIndexOf('/') + 1);
  return name || trimmed || path;
}

function shownStatus(stored: string, interrupted: boolean): WorkstreamStatus {
  return stored === 'active' && interrupted ? 'interrupted' : (stored as WorkstreamStatus);
}

export function createStore(invoke: Invoke) {
  const execute = (query: string, values: Array<string | number | null>) =>
    invoke('plugin:sql|execute', { db: DB, query, values });
  const select = (query: string, values: Array<string | number | null> = []) =>
    invoke('plugin:sql|select', { db: DB, query, values });

  let interrupted = new Set<string>();

  return {
    // Shown as interrupted until resumed or paused (lib/recovery.ts decides).
    setInterrupted(ids: Iterable<string>) {
      interrupted = new Set(ids);
    },

    // Opens the database (its migrations run on the first load of a start).
    load: () => invoke('plugin:sql|load', { db: DB }),

    async projects(): Promise<ProjectRow[]> {
      const rows = await select(
        'SELECT p.id, p.name, p.path, (SELECT m.group_id FROM project_group_members m WHERE m.project_id = p.id ORDER BY m.sort_order LIMIT 1) AS group_id FROM projects p ORDER BY p.sort_order, p.created_at',
      );
      return rows.map((r) => ({ id: text(r.id), name: text(r.name), path: text(r.path), groupId: text(r.group_id) || null }));
    },

    async groups(): Promise<GroupRow[]> {
      const rows = await select('SELECT id, name FROM project_groups ORDER BY sort_order, created_at');
      return rows.map((r) => ({ id: text(r.id), name: text(r.name) }));
    },

    async addGroup(name: string): Promise<GroupRow> {
      const row = { id: crypto.randomUUID(), name };
      const t = now();
      const last = await select('SELECT COALESCE(MAX(sort_order), -1) + 1 AS next FROM project_groups');
      await execute('INSERT INTO project_groups (id, name, sort_order, created_at, updated_at) VALUES ($1, $2, $3, $4, $5)', [
        row.id,
        name,
        num(last[0]?.next) ?? 0,
        t,
        t,
      ]);
      return row;
    },

    renameGroup: (id: string, name: string) =>
      execute('UPDATE project_groups SET name = $1, updated_at = $2 WHERE id = $3', [name, now(), id]),

    // Its projects stay, ungrouped (the membership rows cascade).
    removeGroup: (id: string) => execute('DELETE FROM project_groups WHERE id = $1', [id]),

    async setProjectGroup(projectId: string, groupId: string | null) {
      await execute('DELETE FROM project_group_members WHERE project_id = $1', [projectId]);
      if (groupId)
        await execute('INSERT INTO project_group_members (group_id, project_id, sort_order) VALUES ($1, $2, 0)', [
          groupId,
          projectId,
        ]);
    },

    // The order given is written as 0, 1, 2 …
    async orderProjects(ids: string[]) {
      for (const [i, id] of ids.entries()) await execute('UPDATE projects SET sort_order = $1 WHERE id = $2', [i, id]);
    },

    async orderGroups(ids: string[]) {
      for (const [i, id] of ids.entries()) await execute('UPDATE project_groups SET sort_order = $1 WHERE id = $2', [i, id]);
    },

    // A folder added twice keeps its first row.
    async addProject(path: string): Promise<ProjectRow> {
      const found = await select('SELECT id, name, path FROM projects WHERE path = $1', [path]);
      if (found.length > 0) return { id: text(found[0].id), name: text(found[0].name), path: text(found[0].path) };
      const row = { id: crypto.randomUUID(), name: folderName(path), path };
      const t = now();
      // A new project goes to the end of the order.
      await execute(
        'INSERT INTO projects (id, name, path, sort_order, created_at, updated_at) VALUES ($1, $2, $3, (SELECT COALESCE(MAX(sort_order), -1) + 1 FROM projects), $4, $5)',
        [
        row.id,
        row.name,
        row.path,
          t,
          t,
        ],
      );
      return row;
    },

    // Only the application's rows go (its group membership cascades); the
    // folder and its repository are not touched. Its workstreams go first.
    removeProject: (id: string) => execute('DELETE FROM projects WHERE id = $1', [id]),

    async workstreams(): Promise<WorkstreamRow[]> {
      const rows = await select(
        "SELECT id, project_id, name, description, status, worktree_path, branch_name, last_checkpoint_at FROM workstreams WHERE status != 'archived' ORDER BY created_at",
      );
      return rows.map((r) => ({
        id: text(r.id),
        projectId: text(r.project_id),
        name: text(r.name),
        description: text(r.description),
        status: shownStatus(text(r.status) || 'active', interrupted.has(text(r.id))),
        worktreePath: text(r.worktree_path),
        branchName: text(r.branch_name),
        lastCheckpointAt: num(r.last_checkpoint_at),
      }));
    },

    async addWorkstream(w: Omit<WorkstreamRow, 'status' | 'lastCheckpointAt'>): Promise<WorkstreamRow> {
      const t = now();
      await execute(
        'INSERT INTO workstreams (id, project_id, name, description, status, worktree_path, branch_name, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)',
        [w.id, w.projectId, w.name, w.description, 'active', w.worktreePath, w.branchName, t, t],
      );
      return { ...w, status: 'active', lastCheckpointAt: null };
    },

    checkpointed: (id: string, at: number) =>
      execute('UPDATE workstreams SET last_checkpoint_at = $1, updated_at = $2 WHERE id = $3', [at, now(), id]),

    // Its display name only: the branch and the worktree folder keep theirs.
    renameWorkstream: (id: string, name: string) =>
      execute('UPDATE workstreams SET name = $1, updated_at = $2 WHERE id = $3', [name, now(), id]),

    removeWorkstream: (id: string) => execute('DELETE FROM workstreams WHERE id = $1', [id]),
  };
}

export type Store = ReturnType<typeof createStore>;

// What a folder picked in Add project is, told from the core's look at it:
// a repository to add, a folder to make one, or a folder that belongs to a
// repository already (inside one, or a worktree of one, a workstream's
// included), which is never made a second repository.
import type { ProjectRow, WorkstreamRow } from './store';
import { slugOf } from './workstreamList';
import type { EnclosingRepo, GitRepoStatus } from './workstreamRecords';

// What the core said of the folder: itself, and the repository it belongs to.
export type FolderLook = GitRepoStatus & EnclosingRepo;

export type FolderVerdict =
  | { kind: 'add' }
  // Not a repository (empty: one without a first commit yet).
  | { kind: 'not-repo'; empty: boolean }
  // Belongs to another repository; `instead` is the folder to add in its place.
  | { kind: 'taken'; text: string; hint: string; instead: string | null; workstreamId: string | null };

const trim = (p: string) => (p.length > 1 ? p.replace(/\/+$/, '') : p);
const sameFolder = (a: string, b: string) => trim(a) === trim(b);

// The workstream whose worktree is `folder`: by its stored path, else by the
// project at `main` and the folder's name (the path may be the real one).
function workstreamAt(
  folder: string,
  main: string | null,
  projects: ProjectRow[],
  workstreams: WorkstreamRow[],
): { w: WorkstreamRow; p: ProjectRow } | null {
  const name = trim(folder).slice(trim(folder).lastIndexOf('/') + 1);
  for (const w of workstreams) {
    const p = projects.find((x) => x.id === w.projectId);
    if (!p) continue;
    if (sameFolder(w.worktreePath, folder)) return { w, p };
    if (main && sameFolder(p.path, main) && slugOf(w) === name && trim(folder).endsWith(`/.vantorel/worktrees/${name}`))
      return { w, p };
  }
  return null;
}

export function folderVerdict(
  folder: string,
  status: FolderLook,
  projects: ProjectRow[],
  workstreams: WorkstreamRow[],
): FolderVerdict {
  // The working tree the folder is (or lies in).
  const tree = status.top ?? folder;
  const inside = status.top !== null;
  if (status.linkedWorktree) {
    const found = workstreamAt(tree, status.mainWorktree, projects, workstreams);
    if (found)
      return {
        kind: 'taken',
        text: inside
          ? `This folder is inside the folder of workstream ${found.w.name} of ${found.p.name}.`
          : `This is the folder of workstream ${found.w.name} of ${found.p.name}.`,
        hint: `A workstream works in a worktree of its project on its own branch; open it from the sidebar under ${found.p.name}.`,
        instead: null,
        workstreamId: found.w.id,
      };
    const main = status.mainWorktree;
    return {
      kind: 'taken',
      text: main
        ? `This ${inside ? `folder is inside ${tree}, a` : 'is a'} linked worktree of the repository ${main}.`
        : `This ${inside ? `folder is inside ${tree}, a` : 'is a'} linked worktree of a repository without a working tree of its own.`,
      hint: 'A linked worktree shares its repository with the main one; add the repository’s main folder as the project.',
      instead: main,
      workstreamId: null,
    };
  }
  if (inside)
    return {
      kind: 'taken',
      text: `This folder is inside the repository ${tree}.`,
      hint: 'A project is a whole repository: its workstreams branch from the repository, not from a folder of it.',
      instead: tree,
      workstreamId: null,
    };
  if (!status.is_git_repo || !status.has_commits) return { kind: 'not-repo', empty: status.is_git_repo };
  return { kind: 'add' };
}

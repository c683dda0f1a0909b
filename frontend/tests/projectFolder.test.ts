import { describe, expect, it } from 'vitest';
import { folderVerdict } from '../src/lib/projectFolder';
import type { ProjectRow, WorkstreamRow } from '../src/lib/store';
import type { FolderLook } from '../src/lib/projectFolder';

const webapp: ProjectRow = { id: 'p1', name: 'webapp', path: '/home/ann/webapp' };
const footer: WorkstreamRow = {
  id: 'w1',
  projectId: 'p1',
  name: 'footer',
  description: '',
  status: 'active',
  worktreePath: '/home/ann/webapp/.vantorel/worktrees/footer',
  branchName: 'vantorel/footer',
  lastCheckpointAt: null,
};
const status = (s: Partial<FolderLook>): FolderLook => ({
  is_git_repo: false,
  has_commits: false,
  top: null,
  linkedWorktree: false,
  mainWorktree: null,
  ...s,
});

describe('what a folder picked as a project is', () => {
  const cases: Array<{ name: string; folder: string; status: FolderLook; verdict: ReturnType<typeof folderVerdict> }> = [
    { name: 'a repository with commits', folder: '/home/ann/webapp', status: status({ is_git_repo: true, has_commits: true }), verdict: { kind: 'add' } },
    { name: 'a plain folder', folder: '/home/ann/notes', status: status({}), verdict: { kind: 'not-repo', empty: false } },
    { name: 'a repository without a commit', folder: '/home/ann/new', status: status({ is_git_repo: true }), verdict: { kind: 'not-repo', empty: true } },
    {
      name: 'a folder inside a repository',
      folder: '/home/ann/webapp/docs',
      status: status({ top: '/home/ann/webapp' }),
      verdict: {
        kind: 'taken',
        text: 'This folder is inside the repository /home/ann/webapp.',
        hint: expect.any(String),
        instead: '/home/ann/webapp',
        workstreamId: null,
      },
    },
    {
      name: 'a workstream’s worktree',
      folder: '/home/ann/webapp/.vantorel/worktrees/footer',
      status: status({ is_git_repo: true, has_commits: true, linkedWorktree: true, mainWorktree: '/home/ann/webapp' }),
      verdict: { kind: 'taken', text: 'This is the folder of workstream footer of webapp.', hint: expect.any(String), instead: null, workstreamId: 'w1' },
    },
    {
      name: 'a workstream’s worktree by its real path',
      folder: '/srv/ann/webapp/.vantorel/worktrees/footer/',
      status: status({ is_git_repo: true, has_commits: true, linkedWorktree: true, mainWorktree: '/home/ann/webapp' }),
      verdict: { kind: 'taken', text: 'This is the folder of workstream footer of webapp.', hint: expect.any(String), instead: null, workstreamId: 'w1' },
    },
    {
      name: 'a folder inside a workstream’s worktree',
      folder: '/home/ann/webapp/.vantorel/worktrees/footer/src',
      status: status({ top: '/home/ann/webapp/.vantorel/worktrees/footer', linkedWorktree: true, mainWorktree: '/home/ann/webapp' }),
      verdict: {
        kind: 'taken',
        text: 'This folder is inside the folder of workstream footer of webapp.',
        hint: expect.any(String),
        instead: null,
        workstreamId: 'w1',
      },
    },
    {
      name: 'another linked worktree',
      folder: '/home/ann/hotfix',
      status: status({ is_git_repo: true, has_commits: true, linkedWorktree: true, mainWorktree: '/home/ann/webapp' }),
      verdict: {
        kind: 'taken',
        text: 'This is a linked worktree of the repository /home/ann/webapp.',
        hint: expect.any(String),
        instead: '/home/ann/webapp',
        workstreamId: null,
      },
    },
    {
      name: 'a linked worktree of a bare repository',
      folder: '/home/ann/wt',
      status: status({ is_git_repo: true, has_commits: true, linkedWorktree: true }),
      verdict: {
        kind: 'taken',
        text: 'This is a linked worktree of a repository without a working tree of its own.',
        hint: expect.any(String),
        instead: null,
        workstreamId: null,
      },
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      expect(folderVerdict(c.folder, c.status, [webapp], [footer])).toEqual(c.verdict);
    });
});

// The entry the window's worktrees add to a project's .gitignore (they live
// in its .vantorel folder, which git would otherwise list as a change of
// the project): told once when it is added, and never counted as a change
// of the user's.
import type { Notice } from '../components/NoticeLine';

export const OWN_IGNORE_BLOCK = '\n# Vantorel worktrees\n.vantorel/\n';
export const IGNORE_FILE = '.gitignore';

export const ignoreFileOf = (projectPath: string) => `${projectPath.replace(/\/+$/, '')}/${IGNORE_FILE}`;

// Whether `working` is `staged` with the block added and nothing else.
export const onlyOwnIgnoreEntry = (staged: string, working: string) => working === staged + OWN_IGNORE_BLOCK;

// What to tell after a worktree was made, from the .gitignore before and
// after (null: no such file); null when the block was not added now.
export function ignoreNote(projectPath: string, before: string | null, after: string | null): Notice | null {
  if (after === null || !onlyOwnIgnoreEntry(before ?? '', after)) return null;
  const why = 'workstreams keep their worktrees in that folder, and git would otherwise list them as changes of the project';
  return before === null
    ? { ok: true, text: `Created .gitignore in ${projectPath} with the line “.vantorel/”: ${why}.` }
    : { ok: true, text: `Added the line “.vantorel/” to .gitignore in ${projectPath}: ${why}.` };
}

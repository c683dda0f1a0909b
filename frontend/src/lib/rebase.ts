// A rebase stopped in a worktree: what may be done next, and the outcome of
// Continue and Abort told in words from git's own answers.
import type { Notice } from '../components/NoticeLine';
import { conflictedPaths } from './changeChecks';
import type { ProgramOutcome } from './programRun';
import type { WorktreeChanges } from './records';

export type RebaseStep = 'continue' | 'abort';

// git's own commands, as a user types them in the worktree; Continue takes
// each replayed commit's message as it is instead of opening an editor.
export const REBASE_COMMANDS: Record<RebaseStep, { program: string; args: string[] }> = {
  continue: { program: 'env', args: ['GIT_EDITOR=true', 'git', 'rebase', '--continue'] },
  abort: { program: 'git', args: ['rebase', '--abort'] },
};

export const inRebase = (c: WorktreeChanges | null) => c?.operation === 'rebase';

const list = (paths: string[]) => paths.join(', ');

// Why Continue cannot apply yet, or null.
export function continueBlock(c: WorktreeChanges): string | null {
  const conflicted = conflictedPaths(c);
  if (conflicted.length === 0) return null;
  return `Resolve and stage ${conflicted.length === 1 ? 'the file' : `the ${conflicted.length} files`} in conflict first: ${list(conflicted)}`;
}

// The question before continuing with conflict markers staged, or null.
export function continueWarning(c: WorktreeChanges): string | null {
  if (c.conflictMarkers.length === 0) return null;
  return `Continue anyway? Files staged with conflict markers: ${list(c.conflictMarkers)}.`;
}

// What the step did, from its exit and the worktree read again after it.
export function rebaseOutcome(step: RebaseStep, run: ProgramOutcome, after: WorktreeChanges, base: string): Notice {
  const details = run.output || undefined;
  const branch = after.branch ?? 'The branch';
  if (!inRebase(after)) {
    if (step === 'abort') return { ok: true, text: `The rebase was aborted: ${branch} is back as it was before it.`, details };
    return { ok: run.code === 0, text: `The rebase is finished: ${branch} is now on top of ${base}.`, details };
  }
  const conflicted = conflictedPaths(after);
  if (step === 'continue' && conflicted.length > 0) {
    return {
      ok: false,
      text: `The rebase stopped again on conflicts in ${conflicted.length} file(s): ${list(conflicted)}. Resolve and stage them, then continue.`,
      details,
    };
  }
  return {
    ok: false,
    text: step === 'abort' ? 'git did not abort the rebase.' : 'git did not continue the rebase.',
    details: details ?? `git exited with code ${run.code}`,
  };
}

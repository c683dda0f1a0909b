import { useState } from 'react';
import { conflictedPaths } from '../lib/changeChecks';
import * as git from '../lib/git';
import { client } from '../lib/ipc';
import { runProgram } from '../lib/programRun';
import { continueBlock, continueWarning, REBASE_COMMANDS, rebaseOutcome, type RebaseStep } from '../lib/rebase';
import type { WorktreeChanges } from '../lib/records';
import type { Notice } from './NoticeLine';
import { PathText } from './PathText';

const RUNNING: Record<RebaseStep, string> = { continue: 'Continuing the rebase…', abort: 'Aborting the rebase…' };

// A rebase git stopped in the worktree: its files in conflict, and Continue
// and Abort, run as git's own commands in the worktree. The outcome goes to
// `onResult` (this box goes once the rebase has ended).
export function RebaseState({
  worktreePath,
  changes,
  onResult,
  disabled = null,
}: {
  worktreePath: string;
  changes: WorktreeChanges;
  onResult: (notice: Notice) => void;
  // Why neither step may run now (another git action runs), or null.
  disabled?: string | null;
}) {
  const [running, setRunning] = useState<RebaseStep | null>(null);
  const [asking, setAsking] = useState<string | null>(null);
  const conflicted = conflictedPaths(changes);
  const base = changes.defaultBranch;

  const run = async (step: RebaseStep) => {
    setAsking(null);
    setRunning(step);
    try {
      const { program, args } = REBASE_COMMANDS[step];
      const outcome = await runProgram(client, program, args, worktreePath);
      onResult(rebaseOutcome(step, outcome, await git.worktreeChanges(worktreePath), base));
    } catch (e) {
      onResult({ ok: false, text: step === 'abort' ? 'The rebase could not be aborted.' : 'The rebase could not be continued.', details: String(e) });
    } finally {
      setRunning(null);
    }
  };

  const off = disabled ?? (running ? 'Wait for the running step to end' : null);
  const blocked = off ?? continueBlock(changes);
  const onContinue = () => {
    const warning = continueWarning(changes);
    if (warning) setAsking(warning);
    else void run('continue');
  };

  return (
    <section className="operation-state" aria-label="Rebase in progress" data-testid="rebase-state">
      <h3>Rebase in progress onto {base}</h3>
      <p>
        {conflicted.length === 0
          ? 'No file is in conflict: continue to replay the rest of the branch.'
          : `${conflicted.length === 1 ? '1 file is' : `${conflicted.length} files are`} in conflict: resolve the markers, stage ${conflicted.length === 1 ? 'it' : 'them'}, then continue.`}
      </p>
      {conflicted.length > 0 && (
        <ul className="file-list conflicts" data-testid="rebase-conflicts" aria-label="Files in conflict">
          {conflicted.map((f) => (
            <li key={f} className="changed-file status-conflicted">
              <PathText path={f} /> <span className="status">conflicted</span>
            </li>
          ))}
        </ul>
      )}
      <div className="head-actions">
        <button type="button" data-testid="rebase-continue" disabled={blocked !== null} title={blocked ?? 'git rebase --continue in the worktree'}
          onClick={onContinue}>
          Continue rebase
        </button>
        <button type="button" className="danger" data-testid="rebase-abort" disabled={off !== null}
          title={off ?? 'git rebase --abort: the branch goes back to where it was before the rebase'} onClick={() => void run('abort')}>
          Abort rebase
        </button>
        {running && (
          <span className="loading" role="status">
            {RUNNING[running]}
          </span>
        )}
      </div>
      {asking && (
        <div className="confirm" role="dialog" aria-label="Confirm continue" data-testid="rebase-confirm"
          onKeyDown={(e) => e.key === 'Escape' && setAsking(null)}>
          <p>{asking}</p>
          <button type="button" onClick={() => void run('continue')}>
            Continue anyway
          </button>
          <button type="button" autoFocus onClick={() => setAsking(null)}>
            Cancel
          </button>
        </div>
      )}
    </section>
  );
}

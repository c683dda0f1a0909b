import { describe, expect, it } from 'vitest';
import { cleanOutput } from '../src/lib/programRun';
import { continueBlock, continueWarning, inRebase, rebaseOutcome } from '../src/lib/rebase';
import type { WorktreeChanges } from '../src/lib/records';
import { picture } from './fixtures/changes';

const stopped = (over: Partial<WorktreeChanges> = {}) => picture({ branch: null, operation: 'rebase', ...over });
const conflicted = (...paths: string[]) => paths.map((path) => ({ path, status: 'conflicted' as const }));

describe('a stopped rebase', () => {
  it('is told apart from a plain detached HEAD', () => {
    expect(inRebase(stopped())).toBe(true);
    expect(inRebase(picture({ branch: null }))).toBe(false);
    expect(inRebase(null)).toBe(false);
  });

  it('continues only once no file is left in conflict, and asks first over staged markers', () => {
    expect(continueBlock(stopped({ unstaged: conflicted('a.txt') }))).toBe('Resolve and stage the file in conflict first: a.txt');
    expect(continueBlock(stopped({ unstaged: conflicted('a', 'b') }))).toBe('Resolve and stage the 2 files in conflict first: a, b');
    expect(continueBlock(stopped())).toBeNull();
    expect(continueWarning(stopped({ conflictMarkers: ['a.txt'] }))).toBe('Continue anyway? Files staged with conflict markers: a.txt.');
    expect(continueWarning(stopped())).toBeNull();
  });

  const run = (code: number, output = '') => ({ code, output });
  it.each([
    ['continue that finished', 'continue', run(0, 'Successfully rebased'), picture(), true, 'The rebase is finished: vantorel/x is now on top of main.'],
    ['abort', 'abort', run(0), picture(), true, 'The rebase was aborted: vantorel/x is back as it was before it.'],
    [
      'continue that stopped again',
      'continue',
      run(1, 'CONFLICT (content): Merge conflict in b.txt'),
      stopped({ unstaged: conflicted('b.txt') }),
      false,
      'The rebase stopped again on conflicts in 1 file(s): b.txt. Resolve and stage them, then continue.',
    ],
    ['continue git refused', 'continue', run(1, 'error: you must edit all merge conflicts'), stopped(), false, 'git did not continue the rebase.'],
    ['abort git refused', 'abort', run(128, 'fatal: no rebase in progress?'), stopped(), false, 'git did not abort the rebase.'],
  ] as const)('tells a %s in words', (_name, step, outcome, after, ok, text) => {
    const notice = rebaseOutcome(step, outcome, after, 'main');
    expect(notice.ok).toBe(ok);
    expect(notice.text).toBe(text);
    if (outcome.output) expect(notice.details).toBe(outcome.output);
  });
});

describe('a terminal’s output as text', () => {
  it('drops colours and the lines a carriage return wrote over', () => {
    expect(cleanOutput('\x1b[31merror\x1b[0m: x\r\nRebasing (1/2)\rRebasing (2/2)\r\nSuccessfully rebased\r\n')).toBe(
      'error: x\nRebasing (2/2)\nSuccessfully rebased',
    );
  });
});

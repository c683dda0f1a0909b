import { describe, expect, it } from 'vitest';
import type { Invoke, Listen } from '../src/lib/commands';
import type { Program } from '../src/lib/running';
import { runningFor, squashMergedInto, squashMergedText, stopRunning, stopsText, within } from '../src/lib/workstreamRemoval';

const W = { id: 'w1', worktreePath: '/p/.vantorel/worktrees/header' };
const prog = (p: Partial<Program> & Pick<Program, 'key' | 'kind'>): Program => ({ workstreamId: null, label: p.key, ...p });
const server = prog({ key: 'dev:/p/.vantorel/worktrees/header', kind: 'dev-server', projectId: W.worktreePath, folder: W.worktreePath, url: 'http://localhost:40721/' });
const shell = prog({ key: 's1', kind: 'terminal', workstreamId: 'w1', folder: W.worktreePath });
const agent = prog({ key: 'a1', kind: 'agent', workstreamId: 'w1', headless: true });

describe('what runs in a workstream about to be removed', () => {
  it('takes what was started for it or in its folder, never a neighbour with a longer name', () => {
    const rebase = prog({ key: 'run:1', kind: 'terminal', folder: `${W.worktreePath}/src` });
    const neighbour = prog({ key: 'dev:/p/.vantorel/worktrees/header-2', kind: 'dev-server', projectId: '/p/.vantorel/worktrees/header-2' });
    const project = prog({ key: 'dev:/p', kind: 'dev-server', projectId: '/p' });
    expect(runningFor([server, shell, agent, rebase, neighbour, project], W).map((p) => p.key)).toEqual(['dev:/p/.vantorel/worktrees/header', 's1', 'a1', 'run:1']);
    expect(within('/p/a/', '/p/a')).toBe(true);
    expect(within('/p/ab', '/p/a')).toBe(false);
  });

  it('counts a server only the core knows of once', () => {
    const found = runningFor([server], W, [W.worktreePath, `${W.worktreePath}/web`, '/elsewhere']);
    expect(found.map((p) => p.projectId)).toEqual([W.worktreePath, `${W.worktreePath}/web`]);
  });

  const words: Array<[Program[], string | null]> = [
    [[], null],
    [[server, shell], 'Stops: the dev server on :40721, 1 shell'],
    [[{ ...server, url: null }], 'Stops: the dev server'],
    [[server, { ...server, key: 'dev:x' }, agent, shell, { ...shell, key: 's2' }], 'Stops: 2 dev servers, 1 agent run, 2 shells'],
    [[agent, { ...agent, key: 'a2' }], 'Stops: 2 agent runs'],
  ];
  for (const [list, text] of words) it(`says ${text}`, () => expect(stopsText(list)).toBe(text));
});

function core(serverEnds: 'exits' | 'never' | 'gone') {
  const calls: string[] = [];
  let handler: ((e: { payload: Record<string, unknown> }) => void) | null = null;
  const invoke = (async (command: string, args: Record<string, unknown>) => {
    calls.push(`${command} ${String(args.sessionId ?? args.projectId)}`);
    if (command === 'stop_dev_server') {
      if (serverEnds === 'gone') throw new Error('No dev server running for this project');
      const projectId = args.projectId;
      handler?.({ payload: { projectId, eventType: 'stopped', content: 'Server stopped' } });
      if (serverEnds === 'exits')
        setTimeout(() => handler?.({ payload: { projectId, eventType: 'stopped', content: 'Process exited with code 0' } }), 20);
    }
    return null;
  }) as unknown as Invoke;
  const listen = (async (_e: string, h: typeof handler) => {
    handler = h;
    return async () => {
      handler = null;
      calls.push('unlisten');
    };
  }) as unknown as Listen;
  return { calls, core: { invoke, listen } };
}

describe('stopping it', () => {
  it('ends sessions and waits for the server’s process to end', async () => {
    const { calls, core: c } = core('exits');
    const steps: string[] = [];
    await stopRunning(c, [server, shell, agent], (s) => steps.push(s));
    expect(calls).toEqual(['pty_kill s1', 'kill_agent a1', `stop_dev_server ${W.worktreePath}`, 'unlisten']);
    expect(steps).toEqual(['Stopping what runs in it…', 'Stopping the dev server on :40721…']);
  });

  it('takes a server that already ended as stopped', async () => {
    const { calls, core: c } = core('gone');
    await stopRunning(c, [server]);
    expect(calls).toEqual([`stop_dev_server ${W.worktreePath}`, 'unlisten']);
  });

  it('fails when the server’s process does not end', async () => {
    const { calls, core: c } = core('never');
    await expect(stopRunning(c, [server], undefined, 1000)).rejects.toThrow('The dev server on :40721 did not end within 1 s.');
    expect(calls[calls.length - 1]).toBe('unlisten');
  });
});

describe('a squash-merged branch in the removal question', () => {
  const history = (h: Record<string, unknown>) => ({ defaultBranch: 'main', branchName: 'vantorel/x', branchExists: true, commits: [], mergeInfo: null, ahead: 2, behind: 1, ...h });
  const ask = (h: Record<string, unknown>, contentMerged: boolean | Error) =>
    squashMergedInto((async (command: string) => {
      if (command === 'git_branch_history') return history(h);
      if (contentMerged instanceof Error) throw contentMerged;
      return contentMerged;
    }) as unknown as Invoke, '/p', 'vantorel/x');
  const cases: Array<[string, Record<string, unknown>, boolean | Error, string | null]> = [
    ['its changes on main, its commits not', {}, true, 'main'],
    ['work not on main', {}, false, null],
    ['contained in main, which the removal deletes anyway', { mergeInfo: { mergeHash: 'a', mergeType: 'merge', mergeMessage: 'm' } }, true, null],
    ['no commits of its own', { ahead: 0 }, true, null],
    ['no such branch', { branchExists: false }, true, null],
    ['a check that fails', {}, new Error('git failed'), null],
  ];
  for (const [what, h, merged, into] of cases) it(`answers ${into} for ${what}`, async () => expect(await ask(h, merged)).toBe(into));
  it('says where its changes are', () =>
    expect(squashMergedText('vantorel/x', 'main')).toBe('The branch vantorel/x is squash merged into main: its changes are on main.'));
});

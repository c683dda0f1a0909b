import { describe, expect, it } from 'vitest';
import type { EventHandler, Invoke, Listen } from '../src/lib/commands';
import { agentRunning, watchPrograms } from '../src/lib/running';

function harness(answers: Record<string, unknown> = {}) {
  const handlers = new Map<string, EventHandler<unknown>>();
  const listen = (async (event: string, handler: EventHandler<unknown>) => {
    handlers.set(event, handler);
    return () => handlers.delete(event);
  }) as unknown as Listen;
  const gate: { hold?: Promise<void> } = {};
  const invoke = (async (command: string) => {
    if (gate.hold) await gate.hold;
    return answers[command] ?? null;
  }) as unknown as Invoke;
  const programs = watchPrograms(listen);
  const emit = (event: string, payload: unknown) => handlers.get(event)?.({ event, payload });
  return { programs, call: programs.wrap(invoke), emit, gate };
}

const keys = (p: ReturnType<typeof harness>['programs']) => p.list().map((x) => `${x.kind}:${x.key}`);

describe('running programs', () => {
  it('follows each kind from its start to the event or command that ends it', async () => {
    const h = harness({ pty_spawn: 'pty-1', spawn_terminal_agent: 'pty-2', start_dev_server: null });
    await h.call('pty_spawn', { workstreamId: 'w1', worktreePath: '/code/app/.vantorel/worktrees/a' });
    await h.call('spawn_terminal_agent', { workstreamId: 'w1', agentCli: 'claude', worktreePath: '/w', env: {} });
    await h.call('spawn_agent', {
      workstreamId: 'w2', sessionId: 's-9', agentCli: 'codex', worktreePath: '/w2', prompt: 'x', env: {},
      continueSession: false, contextFiles: [],
    });
    await h.call('start_dev_server', { projectId: 'p1', command: 'npm run dev', cwd: '/code/app' });
    expect(keys(h.programs)).toEqual(['terminal:pty-1', 'agent:pty-2', 'agent:s-9', 'dev-server:dev:p1']);
    expect(h.programs.list()[0].label).toBe('Terminal in a');
    expect(agentRunning(h.programs.list(), 'w1')).toBe(true);
    expect(agentRunning(h.programs.list(), 'w3')).toBe(false);

    h.emit('pty-exit', { sessionId: 'pty-2', exitCode: 0 });
    // Output of a run does not end it; its exit status does.
    h.emit('session-event', { sessionId: 's-9', eventType: 'output', content: 'exited:0' });
    expect(keys(h.programs)).toContain('agent:s-9');
    h.emit('session-event', { sessionId: 's-9', eventType: 'error', content: 'exited:1' });
    h.emit('dev-server-event', { projectId: 'p1', eventType: 'stopped', content: '', port: null, url: null });
    expect(keys(h.programs)).toEqual(['terminal:pty-1']);
    expect(agentRunning(h.programs.list(), 'w1')).toBe(false);
    await h.call('pty_kill', { sessionId: 'pty-1' });
    expect(h.programs.list()).toEqual([]);
  });

  it('a program that ends before its start is answered is not listed as running', async () => {
    const h = harness({ pty_spawn: 'pty-7' });
    let release = () => {};
    await h.call('pty_list_sessions'); // starts nothing
    h.gate.hold = new Promise((r) => (release = r));
    const started = h.call('pty_spawn', { workstreamId: 'w1', worktreePath: '/w' });
    await Promise.resolve();
    h.emit('pty-exit', { sessionId: 'pty-7', exitCode: 127 });
    release();
    await started;
    expect(h.programs.list()).toEqual([]);
  });

  it('a failed start lists nothing and tells watchers only of real changes', async () => {
    const h = harness();
    let told = 0;
    h.programs.subscribe(() => told++);
    const failing = watchPrograms((async () => () => {}) as unknown as Listen);
    const call = failing.wrap((async () => {
      throw new Error('No such file or directory');
    }) as unknown as Invoke);
    await expect(call('pty_spawn', { workstreamId: 'w', worktreePath: '/nope' })).rejects.toThrow('No such file');
    expect(failing.list()).toEqual([]);
    h.emit('pty-exit', { sessionId: 'unknown', exitCode: 0 });
    expect(told).toBe(0);
  });
});

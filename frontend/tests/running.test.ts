import { describe, expect, it } from 'vitest';
import type { EventHandler, Invoke, Listen } from '../src/lib/commands';
import { agentRunning, carriedOver, readPrograms, watchPrograms, type Program } from '../src/lib/running';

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

// A store of the core's memory, as the page sees it across its reloads.
function memoryStore(initial: unknown = undefined) {
  const box = { value: initial, saves: 0 };
  return {
    box,
    store: {
      load: async () => box.value,
      save: async (list: Program[]) => {
        box.saves++;
        box.value = JSON.parse(JSON.stringify(list));
      },
    },
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('running programs across a reload of the page', () => {
  // After a reload the dev server still served but the tab said "Not
  // running", and the close question named shells by their session ids.
  it('lost on reload: a new load of the page finds what the last one started and the core still runs, named', async () => {
    const { box, store } = memoryStore();
    const handlers = new Map<string, EventHandler<unknown>>();
    const listen = (async (event: string, handler: EventHandler<unknown>) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    }) as unknown as Listen;
    const answers: Record<string, unknown> = { pty_spawn_command: 'pty-1', start_dev_server: null };
    const invoke = (async (command: string) => answers[command] ?? null) as unknown as Invoke;

    const first = watchPrograms(listen, store);
    const call = first.wrap(invoke);
    await call('pty_spawn_command', { sessionKey: 'w1:1', program: '/bin/sh', args: [], cwd: '/code/app/.vantorel/worktrees/clash' });
    first.note('pty-1', { label: 'sleep 600 in clash', title: 'sleep 600', workstreamId: 'w1' });
    await call('spawn_agent', {
      workstreamId: 'w1', sessionId: 'run-1', agentCli: 'claude', worktreePath: '/code/app/.vantorel/worktrees/clash',
      prompt: 'x', env: {}, continueSession: false, contextFiles: [],
    });
    await call('start_dev_server', { projectId: '/code/webapp', command: 'npm run dev', cwd: '/code/webapp' });
    handlers.get('dev-server-event')?.({ event: 'dev-server-event', payload: { projectId: '/code/webapp', eventType: 'ready', content: '', port: 5173, url: 'http://localhost:5173' } });
    await settle();

    // The next load: the core still runs the shell and the server; the run's session is gone.
    const next = watchPrograms(listen, store);
    const core = (async (command: string) => {
      if (command === 'pty_list_sessions') return ['pty-1', 'someone-else'];
      if (command === 'get_dev_server_errors') return { devServers: [{ projectId: '/code/webapp', errors: [], status: 'running', summary: '' }] };
      return null;
    }) as unknown as Invoke;
    await next.restore(core);
    await next.restored;
    expect(next.list().map((p) => [p.label, p.carried])).toEqual([
      ['sleep 600 in clash', true],
      ['dev server of webapp', true],
    ]);
    expect(next.get('dev:/code/webapp')?.url).toBe('http://localhost:5173');
    expect(next.get('pty-1')?.title).toBe('sleep 600');
    await settle();
    // What is gone left the store too.
    expect(readPrograms(box.value).map((p) => p.key)).toEqual(['pty-1', 'dev:/code/webapp']);

    // Their ends are followed without a start in this load.
    handlers.get('pty-exit')?.({ event: 'pty-exit', payload: { sessionId: 'pty-1', exitCode: 0 } });
    expect(next.list().map((p) => p.key)).toEqual(['dev:/code/webapp']);
  });

  it('a headless run keeps the identity it was started under across a reload', async () => {
    const { store } = memoryStore();
    const listen = (async () => () => {}) as unknown as Listen;
    const first = watchPrograms(listen, store);
    await first.wrap((async () => 'run-1') as unknown as Invoke)('spawn_agent', {
      workstreamId: 'w1', sessionId: 'run-1', agentCli: 'claude', worktreePath: '/w', prompt: 'x', env: {},
      continueSession: false, contextFiles: [],
    });
    first.note('run-1', { identity: 'id-work' });
    await settle();
    const next = watchPrograms(listen, store);
    await next.restore((async (command: string) => (command === 'pty_list_sessions' ? ['run-1'] : { devServers: [] })) as unknown as Invoke);
    await next.restored;
    expect(next.get('run-1')).toMatchObject({ headless: true, identity: 'id-work', carried: true });
  });

  it('restores nothing from an empty or unreadable store, and settles either way', async () => {
    for (const stored of [undefined, null, 'x', [{ key: 1 }], [{ key: 'k', kind: 'daemon', label: 'x' }]]) {
      const { store } = memoryStore(stored);
      const p = watchPrograms((async () => () => {}) as unknown as Listen, store);
      await p.restore((async () => ['k']) as unknown as Invoke);
      await p.restored;
      expect(p.list()).toEqual([]);
    }
    const failing = watchPrograms((async () => () => {}) as unknown as Listen, {
      load: async () => {
        throw new Error('no store');
      },
      save: async () => {},
    });
    await failing.restore((async () => []) as unknown as Invoke);
    await failing.restored;
    expect(failing.list()).toEqual([]);
  });

  it.each([
    ['listed', ['s1'], ['/p'], ['s1', 'dev:/p']],
    ['not listed any more', [], [], []],
    ['the core could not be asked', null, null, ['s1', 'dev:/p']],
  ])('a stored program counts when the core still runs it: %s', (_, sessions, devServers, kept) => {
    const stored = readPrograms([
      { key: 's1', kind: 'terminal', workstreamId: 'w', label: 'bash in w' },
      { key: 'dev:/p', kind: 'dev-server', workstreamId: null, label: 'dev server of p', projectId: '/p' },
    ]);
    expect(carriedOver(stored, { sessions, devServers }).map((p) => p.key)).toEqual(kept);
  });

  it('writes the latest list once the write before it is answered', async () => {
    let release = () => {};
    const written: string[][] = [];
    const store = {
      load: async () => [],
      save: (list: Program[]) => {
        written.push(list.map((p) => p.key));
        return new Promise<void>((r) => (release = r));
      },
    };
    const p = watchPrograms((async () => () => {}) as unknown as Listen, store);
    const call = p.wrap((async (command: string, args: { sessionId?: string }) =>
      command === 'pty_spawn' ? `pty-${Math.random()}` : args?.sessionId ?? null) as unknown as Invoke);
    await call('pty_spawn', { workstreamId: 'w', worktreePath: '/w' });
    await settle();
    expect(written).toHaveLength(1);
    // Two more changes while the first write is unanswered: one write follows, with both.
    await call('pty_spawn', { workstreamId: 'w', worktreePath: '/w' });
    await call('pty_spawn', { workstreamId: 'w', worktreePath: '/w' });
    release();
    await settle();
    await settle();
    expect(written).toHaveLength(2);
    expect(written[1]).toHaveLength(3);
  });
});

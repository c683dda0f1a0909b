import { describe, expect, it } from 'vitest';
import type { EventHandler, Invoke, Listen } from '../src/lib/commands';
import { concerns, TYPED_DELAYS, watchActivity, type Timers } from '../src/lib/worktreeActivity';

// A scripted core: answers by command name, a failure for names in `fails`;
// timers run only when the test says so.
function harness(answers: Record<string, unknown> = {}, fails: string[] = []) {
  const handlers = new Map<string, EventHandler<unknown>>();
  const listen = (async (event: string, handler: EventHandler<unknown>) => {
    handlers.set(event, handler);
    return async () => void handlers.delete(event);
  }) as unknown as Listen;
  const gate: { hold?: Promise<void> } = {};
  const invoke = (async (command: string) => {
    if (gate.hold) await gate.hold;
    if (fails.includes(command)) throw `${command} failed`;
    return answers[command] ?? null;
  }) as unknown as Invoke;
  const pending: Array<{ run: () => void; ms: number; cleared: boolean }> = [];
  const timers: Timers = {
    set: (run, ms) => {
      const t = { run, ms, cleared: false };
      pending.push(t);
      return t;
    },
    clear: (t) => void ((t as { cleared: boolean }).cleared = true),
  };
  const activity = watchActivity(listen, timers);
  const told: string[] = [];
  activity.subscribe((folder) => told.push(folder));
  const emit = (event: string, payload: unknown) => handlers.get(event)?.({ event, payload });
  const runTimers = (upTo: number) => {
    for (const t of pending.splice(0)) if (!t.cleared && t.ms <= upTo) t.run();
  };
  return { call: activity.wrap(invoke), emit, told, gate, runTimers, pending };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('what may have changed a repository', () => {
  it('tells the folder of every git action once it settles, failed ones too', async () => {
    const h = harness({}, ['git_commit_staged']);
    await h.call('git_stage_file', { worktreePath: '/w', filePath: 'a' });
    await expect(h.call('git_commit_staged', { worktreePath: '/w', message: 'm' })).rejects.toBe('git_commit_staged failed');
    await h.call('git_squash_merge', { projectPath: '/p', branchName: 'b', worktreeSlug: 's', commitMessage: 'm' });
    await h.call('write_text_file', { path: '/w/src/a.ts', content: '' });
    // Reads change nothing.
    await h.call('get_worktree_changes', { worktreePath: '/w' });
    await settle();
    expect(h.told).toEqual(['/w', '/w', '/p', '/w/src/a.ts']);
  });

  it('tells the folder of an agent run or a program when it ends', async () => {
    const h = harness({ pty_spawn_command: 'pty-1', spawn_terminal_agent: 'pty-2' });
    await h.call('pty_spawn_command', { sessionKey: 'k', program: 'git', args: [], cwd: '/w1' });
    await h.call('spawn_terminal_agent', { workstreamId: 'w', agentCli: 'claude', worktreePath: '/w2', env: {} } as never);
    await h.call('spawn_agent', {
      workstreamId: 'w', sessionId: 's-3', agentCli: 'codex', worktreePath: '/w3', prompt: 'x', env: {},
      continueSession: false, contextFiles: [],
    });
    h.emit('pty-exit', { sessionId: 'pty-2', exitCode: 0 });
    // Output of a run is no end of it.
    h.emit('session-event', { sessionId: 's-3', eventType: 'output', content: 'exited:0' });
    h.emit('session-event', { sessionId: 's-3', eventType: 'status', content: 'exited:0' });
    h.emit('pty-exit', { sessionId: 'pty-1', exitCode: 1 });
    h.emit('pty-exit', { sessionId: 'pty-1', exitCode: 1 });
    h.emit('pty-exit', { sessionId: 'unknown', exitCode: 0 });
    expect(h.told).toEqual(['/w2', '/w3', '/w1']);
  });

  it('a program that ended before its start was answered is still told', async () => {
    const h = harness({ pty_spawn_command: 'pty-9' });
    // Listening starts with the first start of a session.
    await h.call('pty_spawn', { workstreamId: 'w0', worktreePath: '/warm' });
    let release = () => {};
    h.gate.hold = new Promise((r) => (release = r));
    const started = h.call('pty_spawn_command', { sessionKey: 'k', program: 'git', args: ['rebase', '--abort'], cwd: '/w' });
    await settle();
    h.emit('pty-exit', { sessionId: 'pty-9', exitCode: 0 });
    release();
    await started;
    expect(h.told).toEqual(['/w']);
  });

  it('a line typed into a shell tells its folder shortly after, and again later', async () => {
    const h = harness({ pty_spawn_command: 'shell-1' });
    await h.call('pty_spawn_command', { sessionKey: 'k', program: '/bin/bash', args: ['-l'], cwd: '/w' });
    await h.call('pty_write', { sessionId: 'shell-1', data: 'git rebase --abo' });
    expect(h.pending).toEqual([]);
    await h.call('pty_write', { sessionId: 'shell-1', data: 'rt\r' });
    expect(h.pending.map((t) => t.ms)).toEqual(TYPED_DELAYS);
    h.runTimers(TYPED_DELAYS[0]);
    expect(h.told).toEqual(['/w']);
    // Keys into a session of no folder known tell nothing.
    await h.call('pty_write', { sessionId: 'other', data: 'ls\r' });
    expect(h.pending).toEqual([]);
  });

  it('a failed start leaves nothing behind', async () => {
    const h = harness({}, ['spawn_agent']);
    const args = {
      workstreamId: 'w', sessionId: 's-1', agentCli: 'claude', worktreePath: '/w', prompt: 'x', env: {},
      continueSession: false, contextFiles: [],
    };
    await expect(h.call('spawn_agent', args)).rejects.toBe('spawn_agent failed');
    h.emit('session-event', { sessionId: 's-1', eventType: 'error', content: 'exited:1' });
    expect(h.told).toEqual([]);
  });

  it.each([
    ['/p', '/p', true],
    ['/p/', '/p', true],
    ['/p/.vantorel/worktrees/a', '/p', true],
    ['/p', '/p/.vantorel/worktrees/a', true],
    ['/p/.vantorel/worktrees/a/src/x.ts', '/p/.vantorel/worktrees/a', true],
    ['/project-two', '/project', false],
    ['/q', '/p', false],
    ['', '/p', false],
  ])('a change of %s concerns a view of %s: %s', (changed, folder, expected) => {
    expect(concerns(changed, folder)).toBe(expected);
  });
});

describe('worktrees followed on disk', () => {
  it('hands the core the whole set as views follow and release, and tells what it reports', async () => {
    const handlers = new Map<string, EventHandler<unknown>>();
    const listen = (async (event: string, handler: EventHandler<unknown>) => {
      handlers.set(event, handler);
      return async () => void handlers.delete(event);
    }) as unknown as Listen;
    const sent: unknown[] = [];
    const invoke = (async (command: string, args: { paths?: string[] }) => {
      if (command === 'watch_worktrees') sent.push(args.paths);
      return null;
    }) as unknown as Invoke;
    const activity = watchActivity(listen);
    const call = activity.wrap(invoke);
    const told: string[] = [];
    activity.subscribe((folder) => told.push(folder));

    const a1 = activity.follow('/w/a');
    const a2 = activity.follow('/w/a');
    const b = activity.follow('/w/b');
    await settle();
    // Listening came first, so no change is missed; sets asked for meanwhile come as one.
    expect(handlers.has('worktree-changed')).toBe(true);
    expect(sent).toEqual([['/w/a', '/w/b']]);
    handlers.get('worktree-changed')?.({ event: 'worktree-changed', payload: { path: '/w/b' } });
    expect(told).toEqual(['/w/b']);

    a1();
    a1();
    await settle();
    expect(sent.length).toBe(1);
    a2();
    b();
    await settle();
    expect(sent[sent.length - 1]).toEqual([]);
    // A worktree made again is followed anew once it stands.
    const c = activity.follow('/p/.vantorel/worktrees/c');
    await settle();
    const before = sent.length;
    await call('reopen_worktree', { projectPath: '/p', slug: 'c', branchName: 'vantorel/c' } as never);
    await settle();
    expect(sent.length).toBe(before + 1);
    c();
  });
});

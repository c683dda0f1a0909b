import { describe, expect, it } from 'vitest';
import { createClient } from '../src/lib/client';
import { openTerminalSession, type SpawnRequest } from '../src/lib/terminalSession';
import { FakeBridge, settle } from './fixtures/fakeBridge';

const SHELL: SpawnRequest = { command: 'pty_spawn', args: { workstreamId: 'w1', worktreePath: '/repo' } };
const b64 = (text: string) => btoa(text);

// A session over a fake bridge whose event registrations are answered at
// once; the spawn waits for the test.
async function open() {
  const bridge = new FakeBridge({
    'plugin:event|listen': null,
    'plugin:event|unlisten': null,
    pty_kill: null,
    pty_write: null,
    pty_resize: null,
  });
  const seen: string[] = [];
  const errors: unknown[] = [];
  const session = openTerminalSession(createClient(bridge), SHELL, {
    output: (bytes) => seen.push(new TextDecoder().decode(bytes)),
    exit: (code) => seen.push(`exit ${code}`),
    error: (e) => errors.push(e),
  });
  await settle();
  const output = (sessionId: string, text: string) => bridge.emit('pty-output', { sessionId, data: b64(text) });
  const spawned = async (id: string) => {
    bridge.last('pty_spawn').answer(id);
    await settle();
  };
  const sent = (cmd: string) => bridge.calls().filter(([c]) => c === cmd).map(([, args]) => args);
  return { bridge, session, seen, errors, output, spawned, sent };
}

describe('terminal session', () => {
  it('listens to its events before it spawns', async () => {
    const { bridge } = await open();
    expect(bridge.calls()).toEqual([
      ['plugin:event|listen', { event: 'pty-output' }],
      ['plugin:event|listen', { event: 'pty-exit' }],
      ['pty_spawn', { workstreamId: 'w1', worktreePath: '/repo' }],
    ]);
  });

  it('delivers output that came before the session id in order once it is known, and none of other sessions', async () => {
    const { bridge, seen, output, spawned } = await open();
    output('s1', 'one ');
    output('other', 'not mine');
    output('s1', 'two');
    bridge.emit('pty-exit', { sessionId: 'other', exitCode: 1 });
    bridge.emit('pty-exit', { sessionId: 's1', exitCode: 0 });
    expect(seen).toEqual([]);

    await spawned('s1');
    expect(seen).toEqual(['one ', 'two', 'exit 0']);

    output('other', 'still not mine');
    output('s1', ' three');
    expect(seen).toEqual(['one ', 'two', 'exit 0', ' three']);
  });

  it('sends keys typed while it starts after the spawn, in order, and only the latest size', async () => {
    const { session, spawned, sent } = await open();
    session.resize(100, 30);
    session.write('ec');
    session.resize(120, 40);
    session.write('ho');
    await settle();
    expect(sent('pty_write')).toEqual([]);
    expect(sent('pty_resize')).toEqual([]);

    await spawned('s1');
    // The first write went out alone while the spawn was awaited; what was
    // typed after it follows in one write.
    expect(sent('pty_write')).toEqual([
      { sessionId: 's1', data: 'ec' },
      { sessionId: 's1', data: 'ho' },
    ]);
    expect(sent('pty_resize')).toEqual([
      { sessionId: 's1', cols: 100, rows: 30 },
      { sessionId: 's1', cols: 120, rows: 40 },
    ]);
  });

  it.each([
    ['after it started', true],
    ['while the spawn is unanswered', false],
  ])('on dispose %s stops listening and ends the session', async (_, startedFirst) => {
    const { session, seen, output, spawned, sent } = await open();
    if (startedFirst) await spawned('s1');
    output('s1', 'before');
    session.dispose();
    if (!startedFirst) await spawned('s1');
    output('s1', 'after');
    session.write('ignored');
    await settle();

    expect(sent('plugin:event|unlisten')).toEqual([{ event: 'pty-output' }, { event: 'pty-exit' }]);
    expect(sent('pty_kill')).toEqual([{ sessionId: 's1' }]);
    expect(sent('pty_write')).toEqual([]);
    expect(seen).toEqual(startedFirst ? ['before'] : []);
  });

  it('shows a refused spawn once and sends nothing for it', async () => {
    const { bridge, session, errors, sent } = await open();
    session.write('x');
    bridge.last('pty_spawn').refuse('missing required key worktreePath');
    await settle();
    expect(errors).toEqual(['missing required key worktreePath']);
    expect(sent('pty_write')).toEqual([]);
  });
});

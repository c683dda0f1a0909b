import { describe, expect, it, vi } from 'vitest';
import { createClient } from '../src/lib/client';
import { createSessionLedger, firstLoadOfRun } from '../src/lib/sessionLedger';
import { createNoteBoard, exitLine, openTerminalSession, replacedLine, type SpawnRequest } from '../src/lib/terminalSession';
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

// A page load's ledger in its own storage, and a core listing `sessions`;
// `firstLoad` tells whether the load is the first of the program's run.
function reloadScene(sessions: string[], firstLoad = false) {
  const store = new Map<string, string>();
  const ledgerOf = () =>
    createSessionLedger(
      { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
      'k',
      async () => firstLoad,
    );
  const bridge = new FakeBridge({
    'plugin:event|listen': null,
    'plugin:event|unlisten': null,
    pty_list_sessions: sessions,
    pty_kill: null,
  });
  return { store, ledgerOf, bridge };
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

  // Output went into xterm.js without waiting for it, so the core could not
  // hold a flooding terminal back: the page now answers each output event
  // with the sink's promise, early output included.
  it('output without back-pressure: an output event is handled only once the sink has shown it', async () => {
    const bridge = new FakeBridge({ 'plugin:event|listen': null });
    const shown: Array<() => void> = [];
    openTerminalSession(createClient(bridge), SHELL, {
      output: () => new Promise<void>((resolve) => shown.push(resolve)),
      error: () => {},
    });
    await settle();
    const states: string[] = [];
    const track = (name: string, p: unknown) =>
      void (p as Promise<unknown>).then(() => states.push(name));
    track('early', bridge.emit('pty-output', { sessionId: 's1', data: b64('a') }));
    bridge.last('pty_spawn').answer('s1');
    await settle();
    track('later', bridge.emit('pty-output', { sessionId: 's1', data: b64('b') }));
    expect(bridge.emit('pty-output', { sessionId: 'other', data: b64('c') })).toBeUndefined();
    await settle();
    expect(states).toEqual([]);
    expect(shown).toHaveLength(2);
    shown[1]();
    shown[0]();
    await settle();
    expect(states).toEqual(['later', 'early']);
  });

  // Every load of the page spawned a new shell and never ended the old one.
  it('leaked shell on every load: ends what an earlier load recorded and the core still runs, then records its own until it is ended', async () => {
    const store = new Map<string, string>([['k', JSON.stringify(['old-running', 'old-gone'])]]);
    const ledger = createSessionLedger(
      { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
      'k',
      async () => false,
    );
    const bridge = new FakeBridge({
      'plugin:event|listen': null,
      'plugin:event|unlisten': null,
      pty_list_sessions: ['old-running', 'someone-else'],
      pty_kill: null,
    });
    const session = openTerminalSession(createClient(bridge), SHELL, { output: () => {}, error: () => {} }, ledger);
    await settle();
    await settle();
    const sent = bridge.calls().map(([cmd, args]) => (cmd === 'pty_kill' ? `kill ${String(args.sessionId)}` : cmd));
    expect(sent).toEqual([
      'plugin:event|listen',
      'plugin:event|listen',
      'pty_list_sessions',
      'kill old-running',
      'pty_spawn',
    ]);
    expect(JSON.parse(store.get('k')!)).toEqual([]);
    bridge.last('pty_spawn').answer('new');
    await settle();
    expect(JSON.parse(store.get('k')!)).toEqual(['new']);
    session.dispose();
    await settle();
    expect(bridge.last('pty_kill').args).toEqual({ sessionId: 'new' });
    expect(JSON.parse(store.get('k')!)).toEqual([]);
  });

  // The terminal went blank after a reload with no word of the shell it had.
  // Told only for a session of an earlier load: ending one of this load's
  // own (a restart, a tab closed and opened again) is no reload.
  it('silent blank terminal after a reload: tells the view once when it replaced a session of an earlier load', async () => {
    const { store, ledgerOf, bridge } = reloadScene(['from-earlier-load']);
    const replaced: string[] = [];
    const start = (name: string) =>
      openTerminalSession(createClient(bridge), SHELL, { output: () => {}, error: () => {}, replaced: (why) => why === 'reload' && replaced.push(name) }, ledgerOf());

    store.set('k', JSON.stringify(['from-earlier-load']));
    const first = start('first');
    await settle();
    await settle();
    expect(replaced).toEqual(['first']);
    bridge.last('pty_spawn').answer('mine');
    await settle();

    // A restart while the kill of the first is unanswered: its id is still recorded.
    const kills = bridge.posted.length;
    first.dispose();
    expect(bridge.posted.slice(kills).map((p) => p.cmd)).toEqual(['plugin:event|unlisten', 'plugin:event|unlisten', 'pty_kill']);
    expect(JSON.parse(store.get('k')!)).toContain('mine');
    start('restart');
    await settle();
    await settle();
    expect(replaced).toEqual(['first']);

    // Nothing recorded: nothing to tell.
    store.set('k', '[]');
    start('fresh');
    await settle();
    await settle();
    expect(replaced).toEqual(['first']);
  });

  // After a restart of the program a terminal said it ended when the page reloaded.
  it.each([
    [false, ['still-running'], 'reload', '[terminal ended when the page reloaded]'],
    [false, [], 'reload', '[terminal ended when the page reloaded]'],
    [true, [], 'closed', '[terminal ended when Vantorel was closed]'],
  ] as const)('restart told as a reload: first load of the run %s, core runs %j: %s', async (firstLoad, running, why, line) => {
    const { store, ledgerOf, bridge } = reloadScene([...running], firstLoad);
    store.set('k', JSON.stringify(['still-running']));
    const told: string[] = [];
    openTerminalSession(createClient(bridge), SHELL, { output: () => {}, error: () => {}, replaced: (w) => told.push(w) }, ledgerOf());
    await settle();
    await settle();
    expect(told).toEqual([why]);
    expect(replacedLine(told[0] as 'reload' | 'closed')).toBe(line);
  });

  it('asks once per load of the page whether the program ran a load before', async () => {
    const bridge = new FakeBridge({ 'plugin:store|get_store': null, 'plugin:store|load': 7 });
    const client = createClient(bridge);
    const answers = await Promise.all([firstLoadOfRun(client.invoke), firstLoadOfRun(client.invoke)]);
    expect(answers).toEqual([true, true]);
    expect(bridge.calls()).toEqual([
      ['plugin:store|get_store', { path: 'page-loads.json' }],
      ['plugin:store|load', { path: 'page-loads.json', options: { autoSave: false } }],
    ]);
  });

  it.each([
    [0, false, '[process exited with code 0]'],
    [1, false, '[process exited with code 1]'],
    [-1, false, '[process exited with code -1]'],
    [0, true, '[process exited with code 0]\r\n[what it left running still holds the terminal: its later output is not kept]'],
  ])('the line written when the program ends with code %i (later output dropped: %s)', (code, dropped, line) => {
    expect(exitLine(code, dropped)).toBe(line);
  });

  // A job the program left printed on after its end, and the terminal just
  // stopped showing it: the end now says its later output is not kept.
  it('later output dropped without a trace: the end carries the word through to the view', async () => {
    const bridge = new FakeBridge({ 'plugin:event|listen': null, 'plugin:event|unlisten': null, pty_kill: null });
    const ends: string[] = [];
    const board = createNoteBoard();
    board.subscribe({ exit: (code, dropped) => ends.push(`${code} ${dropped}`) });
    openTerminalSession(createClient(bridge), SHELL, {
      output: () => {},
      exit: (code, dropped) => board.exit(code, dropped),
      error: () => {},
    });
    await settle();
    bridge.last('pty_spawn').answer('s1');
    await settle();
    bridge.emit('pty-exit', { sessionId: 's1', exitCode: 0, laterOutputDropped: true });
    await settle();
    board.subscribe({ exit: (code, dropped) => ends.push(`late ${code} ${dropped}`) });
    expect(ends).toEqual(['0 true', 'late 0 true']);
  });

  // A view mounted after the program ended (a tab shown late, a view
  // rebuilt) showed a live-looking terminal: the end is told on subscribing.
  it('dead terminal looked alive: a view that subscribes after the end is told the end at once', () => {
    const board = createNoteBoard();
    const early: string[] = [];
    const late: string[] = [];
    const stop = board.subscribe({ exit: (c) => early.push(`exit ${c}`), replaced: () => early.push('replaced') });
    board.replaced('reload');
    board.exit(1);
    board.subscribe({ exit: (c) => late.push(`exit ${c}`), replaced: () => late.push('replaced') });
    expect(early).toEqual(['replaced', 'exit 1']);
    expect(late).toEqual(['replaced', 'exit 1']);
    stop();
    board.exit(0);
    expect(early).toEqual(['replaced', 'exit 1']);
    expect(late).toEqual(['replaced', 'exit 1', 'exit 0']);
  });

  // The kill sent as the page went was sometimes answered before the page
  // was gone; its answer then dropped the session from the record and the
  // next load said nothing of the shell that had ended.
  it('reload note lost when the kill was answered in time: a session ended with the page stays recorded for the next load', async () => {
    const { store, ledgerOf, bridge } = reloadScene([]);
    const leaving = openTerminalSession(createClient(bridge), SHELL, { output: () => {}, error: () => {} }, ledgerOf());
    await settle();
    bridge.last('pty_spawn').answer('ended-with-the-page');
    await settle();
    leaving.dispose('page-left');
    await settle();
    expect(bridge.last('pty_kill').args).toEqual({ sessionId: 'ended-with-the-page' });
    expect(JSON.parse(store.get('k')!)).toEqual(['ended-with-the-page']);

    // The next load of the page: a module of its own.
    vi.resetModules();
    const next = await import('../src/lib/terminalSession');
    const replaced: number[] = [];
    next.openTerminalSession(createClient(bridge), SHELL, { output: () => {}, error: () => {}, replaced: () => replaced.push(1) }, ledgerOf());
    await settle();
    await settle();
    expect(replaced).toEqual([1]);
    expect(JSON.parse(store.get('k')!)).toEqual([]);
  });

  // A reload ended the shell the user ran `sleep 600` in (or, after the web
  // process died, left it running unnamed until the tab was opened): a shell
  // the page may take over is now reconnected instead of spawned again.
  it('reload ended the user\'s program: takes over the newest earlier session that still runs and is accepted, ends the rest', async () => {
    const store = new Map<string, string>([['k', JSON.stringify(['older', 'ended-before', 'newest'])]]);
    const ledger = createSessionLedger(
      { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
      'k',
      async () => false,
    );
    const bridge = new FakeBridge({
      'plugin:event|listen': null,
      'plugin:event|unlisten': null,
      pty_list_sessions: ['older', 'ended-before', 'newest'],
      pty_kill: null,
      pty_write: null,
      pty_resize: null,
    });
    const seen: string[] = [];
    const session = openTerminalSession(
      createClient(bridge),
      SHELL,
      {
        output: (bytes) => seen.push(new TextDecoder().decode(bytes)),
        error: () => {},
        started: (id) => seen.push(`started ${id}`),
        adopted: () => seen.push('adopted'),
        replaced: () => seen.push('replaced'),
      },
      ledger,
      // 'ended-before' ended while the page watched it: not taken over.
      async (id) => id !== 'ended-before',
    );
    bridge.emit('pty-output', { sessionId: 'newest', data: b64('$ ') });
    await settle();
    await settle();
    const sent = bridge.calls().map(([cmd, args]) => (cmd === 'pty_kill' ? `kill ${String(args.sessionId)}` : cmd));
    expect(sent).toEqual(['plugin:event|listen', 'plugin:event|listen', 'pty_list_sessions', 'kill older', 'kill ended-before']);
    expect(seen).toEqual(['started newest', 'adopted', '$ ']);
    expect(JSON.parse(store.get('k')!)).toEqual(['newest']);
    session.write('ls\r');
    await settle();
    expect(bridge.last('pty_write').args).toEqual({ sessionId: 'newest', data: 'ls\r' });
    // Its first size is told one row off first, so a full-screen program draws again.
    session.resize(100, 30);
    await settle();
    session.resize(100, 30);
    await settle();
    expect(bridge.calls().filter(([c]) => c === 'pty_resize').map(([, a]) => a)).toEqual([
      { sessionId: 'newest', cols: 100, rows: 29 },
      { sessionId: 'newest', cols: 100, rows: 30 },
      { sessionId: 'newest', cols: 100, rows: 30 },
    ]);

    // Leaving the page leaves it running and recorded for the next load.
    session.dispose('detach');
    await settle();
    expect(bridge.calls().filter(([c]) => c === 'pty_kill')).toHaveLength(2);
    expect(JSON.parse(store.get('k')!)).toEqual(['newest']);
  });

  it('never takes over a session of its own load (a restart ends it), and spawns when none is accepted', async () => {
    const { ledgerOf, bridge } = reloadScene(['mine']);
    const accept = async () => true;
    const first = openTerminalSession(createClient(bridge), SHELL, { output: () => {}, error: () => {} }, ledgerOf(), accept);
    await settle();
    bridge.last('pty_spawn').answer('mine');
    await settle();
    // A restart while the kill of the first is unanswered: it is still recorded and listed.
    first.dispose();
    const adopted: string[] = [];
    openTerminalSession(createClient(bridge), SHELL, { output: () => {}, error: () => {}, adopted: () => adopted.push('x') }, ledgerOf(), accept);
    await settle();
    await settle();
    expect(adopted).toEqual([]);
    expect(bridge.calls().filter(([c]) => c === 'pty_spawn')).toHaveLength(2);
  });
});

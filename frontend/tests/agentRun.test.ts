import { describe, expect, it } from 'vitest';
import type { CliInfo, SessionEvent } from '../src/lib/agentRecords';
import {
  MAX_ENTRIES,
  MAX_TEXT,
  diffLines,
  elideMiddle,
  entryText,
  failureReason,
  initialRun,
  isAccountProblem,
  isNearBottom,
  parseDiff,
  phaseText,
  rawEndNote,
  promptText,
  relativePath,
  runFailureReason,
  runReducer,
  continueControl,
  sendControl,
  startControl,
  stopControl,
  type RunAction,
  type RunForm,
  type RunState,
} from '../src/lib/agentRun';

let n = 0;
function event(eventType: SessionEvent['eventType'], content: string, more: Partial<SessionEvent> = {}): SessionEvent {
  return {
    id: `e${++n}`,
    sessionId: 's1',
    eventType,
    content,
    timestamp: 1000,
    filePath: null,
    diff: null,
    toolName: null,
    model: null,
    ...more,
  };
}

const ev = (e: SessionEvent): RunAction => ({ type: 'session-event', event: e });
const run = (...actions: RunAction[]) => actions.reduce(runReducer, initialRun);
const started = (): RunAction => ({ type: 'start', sessionId: 's1', tool: 'claude' });

describe('agent run reduction', () => {
  it('follows a run from start to its end event', () => {
    const cases: { what: string; actions: RunAction[]; phase: RunState['phase']; exitCode: number | null; text: string }[] = [
      { what: 'spawn pending', actions: [started()], phase: 'starting', exitCode: null, text: 'Starting claude…' },
      { what: 'started event', actions: [started(), ev(event('status', 'started'))], phase: 'running', exitCode: null, text: 'claude is running.' },
      { what: 'spawn answered', actions: [started(), { type: 'spawned' }], phase: 'running', exitCode: null, text: 'claude is running.' },
      {
        what: 'ended before the answer came',
        actions: [started(), ev(event('status', 'started')), ev(event('status', 'exited:0')), { type: 'spawned' }],
        phase: 'ended', exitCode: 0, text: 'claude finished.',
      },
      {
        what: 'failing exit',
        actions: [started(), { type: 'spawned' }, ev(event('error', 'exited:1'))],
        phase: 'ended', exitCode: 1, text: 'claude ended with exit code 1.',
      },
      {
        what: 'wait failed',
        actions: [started(), { type: 'spawned' }, ev(event('error', 'exited:-1'))],
        phase: 'ended', exitCode: -1, text: 'claude ended with exit code -1.',
      },
      {
        what: 'spawn refused',
        actions: [started(), ev(event('error', 'Cannot find claude: not found')), { type: 'spawn-failed', error: 'Cannot find claude: not found' }],
        phase: 'failed', exitCode: null, text: 'claude could not start.',
      },
      {
        what: 'stopped by the user',
        actions: [started(), { type: 'spawned' }, { type: 'stop' }, { type: 'stopped' }, ev(event('error', 'exited:1'))],
        phase: 'ended', exitCode: 1, text: 'claude was stopped.',
      },
      {
        what: 'stopped, the end event before the answer',
        actions: [started(), { type: 'spawned' }, { type: 'stop' }, ev(event('error', 'exited:1')), { type: 'stopped' }],
        phase: 'ended', exitCode: 1, text: 'claude was stopped.',
      },
      {
        what: 'the tool tries its request again',
        actions: [started(), { type: 'spawned' }, ev(event('status', 'retry:attempt 2 of 10: authentication_failed (HTTP 401)'))],
        phase: 'running', exitCode: null, text: 'claude is running, retrying: attempt 2 of 10: authentication_failed (HTTP 401).',
      },
      {
        what: 'a retry that got through',
        actions: [started(), { type: 'spawned' }, ev(event('status', 'retry:attempt 1 of 10: unknown')), ev(event('output', 'Hi'))],
        phase: 'running', exitCode: null, text: 'claude is running.',
      },
      {
        what: 'stop refused',
        actions: [started(), { type: 'spawned' }, { type: 'stop' }, { type: 'stop-failed', error: 'boom' }],
        phase: 'running', exitCode: null, text: 'claude is running.',
      },
    ];
    for (const c of cases) {
      const s = run(...c.actions);
      expect(s.phase, c.what).toBe(c.phase);
      expect(s.exitCode, c.what).toBe(c.exitCode);
      expect(phaseText(s), c.what).toBe(c.text);
    }
  });

  it('the started event is kept at the head of the list', () => {
    const s = run(started(), ev(event('status', 'started')), ev(event('status', 'Session initialized')), { type: 'spawned' });
    expect(s.phase).toBe('running');
    expect(s.entries.map((e) => [e.kind, entryText(e)])).toEqual([
      ['status', 'Started'],
      ['status', 'Session initialized'],
    ]);
  });

  it('a stopped run ends with a status entry, not an error', () => {
    const stop = [started(), ev(event('status', 'started')), { type: 'spawned' }, { type: 'stop' }] as RunAction[];
    for (const order of [
      [ev(event('error', 'exited:1')), { type: 'stopped' }],
      [{ type: 'stopped' }, ev(event('error', 'exited:1'))],
    ] as RunAction[][]) {
      const s = run(...stop, ...order);
      const last = s.entries[s.entries.length - 1];
      expect([last.kind, entryText(last)]).toEqual(['status', 'Stopped']);
    }
    const ended = run(started(), { type: 'spawned' }, ev(event('error', 'exited:1')));
    expect(ended.entries.map((e) => [e.kind, entryText(e)])).toEqual([['error', 'Ended with exit code 1']]);
  });

  it('ignores events of other sessions and before any start', () => {
    const other = event('output', 'not ours', { sessionId: 's2' });
    expect(run(ev(event('output', 'early'))).entries).toEqual([]);
    expect(run(started(), ev(other)).entries).toEqual([]);
    expect(
      run(started(), { type: 'hook-event', event: { cli: 'claude', event_type: 'stop', session_id: 's2', payload: {} } }).entries,
    ).toEqual([]);
  });

  it('joins streamed text pieces of one kind and keeps other events apart', () => {
    const s = run(
      started(),
      ev(event('output', 'Hel')),
      ev(event('output', 'lo')),
      ev(event('thinking', 'hmm')),
      ev(event('thinking', '…')),
      ev(event('tool_call', 'ls', { toolName: 'Bash' })),
      ev(event('output', 'done')),
      { type: 'hook-event', event: { cli: 'claude', event_type: 'post_tool_use', session_id: 's1', payload: {} } },
      { type: 'hook-event', event: { cli: 'claude', event_type: 'custom', session_id: 's1', payload: null } },
    );
    expect(s.entries.map((e) => [e.kind, e.text, e.toolName])).toEqual([
      ['output', 'Hello', null],
      ['thinking', 'hmm…', null],
      ['tool_call', 'ls', 'Bash'],
      ['output', 'done', null],
      ['hook', 'A tool call finished', null],
      ['hook', 'Hook: custom', null],
    ]);
    expect(new Set(s.entries.map((e) => e.key)).size).toBe(s.entries.length);
  });

  it('keeps the list bounded and counts what it let go', () => {
    let s = run(started());
    for (let i = 0; i < MAX_ENTRIES + 25; i++) s = runReducer(s, ev(event('tool_call', `call ${i}`, { toolName: 'Read' })));
    expect(s.entries.length).toBe(MAX_ENTRIES);
    expect(s.dropped).toBe(25);
    expect(s.entries[0].text).toBe('call 25');
    expect(s.entries[MAX_ENTRIES - 1].text).toBe(`call ${MAX_ENTRIES + 24}`);
  });

  it('keeps the latest characters of a long text entry', () => {
    const piece = 'x'.repeat(MAX_TEXT / 2);
    const s = run(started(), ev(event('output', piece)), ev(event('output', piece)), ev(event('output', 'tail')));
    expect(s.entries).toHaveLength(1);
    expect(s.entries[0].text.length).toBe(MAX_TEXT);
    expect(s.entries[0].text.endsWith('tail')).toBe(true);
    expect(s.entries[0].cut).toBe(4);
  });

  it('shows file changes with their diffs and remembers the result line', () => {
    const s = run(
      started(),
      ev(event('file_change', 'Edit', { filePath: 'src/a.ts', diff: '{"new":"b\\nc","old":"a"}' })),
      ev(event('file_change', 'Write', { filePath: 'x', diff: 'not json' })),
      ev(event('status', 'result:Cost: $0.5000')),
    );
    expect(s.entries[0].filePath).toBe('src/a.ts');
    expect(s.entries[0].diff).toEqual({ old: 'a', new: 'b\nc' });
    expect(s.entries[1].diff).toBeNull();
    expect(s.result).toBe('Cost: $0.5000');
  });

  it('starting again forgets the earlier run', () => {
    const s = run(started(), ev(event('output', 'one')), ev(event('status', 'exited:0')), { type: 'start', sessionId: 's9', tool: 'codex' });
    expect(s).toMatchObject({ phase: 'starting', sessionId: 's9', tool: 'codex', entries: [], exitCode: null });
  });
});

describe('texts', () => {
  it('the end of a failed run reads as a sentence, not as exited:1', () => {
    const cases: [SessionEvent['eventType'], string, string][] = [
      ['status', 'exited:0', 'Finished'],
      ['error', 'exited:1', 'Ended with exit code 1'],
      ['error', 'exited:-1', 'Ended with exit code -1'],
      ['status', 'started', 'Started'],
      ['status', 'result:Cost: $0.5000', 'Cost: $0.5000'],
      ['status', 'Session initialized', 'Session initialized'],
      ['status', 'retry:attempt 2 of 10: authentication_failed (HTTP 401)', 'Retrying: attempt 2 of 10: authentication_failed (HTTP 401)'],
      ['error', 'retry:x', 'retry:x'],
      ['error', 'Error: rate limited, retrying', 'Error: rate limited, retrying'],
      ['error', 'result:x', 'result:x'],
      ['output', 'exited:1', 'exited:1'],
      ['thinking', 'started', 'started'],
    ];
    for (const [kind, text, expected] of cases) expect(entryText({ kind, text }), `${kind} ${text}`).toBe(expected);
  });

  it('the raw output ends with a note once the run is over', () => {
    const cases: [string, RunState, string | null][] = [
      ['running', run(started(), { type: 'spawned' }), null],
      ['finished', run(started(), ev(event('status', 'exited:0'))), '[agent exited with code 0]'],
      ['failed exit', run(started(), ev(event('error', 'exited:1'))), '[agent exited with code 1]'],
      ['stopping', run(started(), { type: 'stop' }), null],
      ['stopped before its end event', run(started(), { type: 'stop' }, { type: 'stopped' }), '[agent stopped]'],
      ['stopped', run(started(), { type: 'stop' }, ev(event('error', 'exited:1'))), '[agent stopped]'],
      ['spawn refused', run(started(), { type: 'spawn-failed', error: 'x' }), null],
    ];
    for (const [what, state, note] of cases) expect(rawEndNote(state), what).toBe(note);
  });
});

describe('diffs and paths', () => {
  it('reads only diffs of two texts', () => {
    const cases: [string | null, ReturnType<typeof parseDiff>][] = [
      ['{"new":"x","old":""}', { new: 'x', old: '' }],
      ['{"new":1,"old":""}', null],
      ['[1]', null],
      ['', null],
      [null, null],
    ];
    for (const [text, expected] of cases) expect(parseDiff(text), String(text)).toEqual(expected);
  });

  it('lists removed lines before added ones', () => {
    expect(diffLines({ old: 'a\nb\n', new: 'c' })).toEqual([
      { sign: '-', text: 'a' },
      { sign: '-', text: 'b' },
      { sign: '+', text: 'c' },
    ]);
    expect(diffLines({ old: '', new: '' })).toEqual([]);
  });

  it('elides long paths in the middle', () => {
    expect(elideMiddle('short/path.ts')).toBe('short/path.ts');
    const long = `/home/user/${'deep/'.repeat(20)}file.ts`;
    const shown = elideMiddle(long, 21);
    expect([...shown]).toHaveLength(21);
    expect(shown.startsWith('/home/user')).toBe(true);
    expect(shown.endsWith('file.ts')).toBe(true);
    expect(shown).toContain('…');
  });
});

describe('buttons', () => {
  const tools: CliInfo[] = [
    { name: 'claude', available: true, version: '2.0', path: '/bin/claude' },
    { name: 'codex', available: false, version: null, path: null },
  ];
  const form: RunForm = { folder: '/repo', tool: 'claude', prompt: 'fix it', tools };

  it('start says why it cannot apply', () => {
    const cases: { what: string; state: RunState; form: RunForm; enabled: boolean; reason: string }[] = [
      { what: 'ready', state: initialRun, form, enabled: true, reason: 'Start claude in /repo (Ctrl+Enter)' },
      { what: 'no folder', state: initialRun, form: { ...form, folder: '  ' }, enabled: false, reason: 'Choose the folder to run the agent in' },
      { what: 'tools pending', state: initialRun, form: { ...form, tools: null }, enabled: false, reason: 'Still looking for installed agent tools' },
      { what: 'no tool', state: initialRun, form: { ...form, tool: '' }, enabled: false, reason: 'Choose an agent tool' },
      { what: 'missing tool', state: initialRun, form: { ...form, tool: 'codex' }, enabled: false, reason: 'codex is not installed' },
      { what: 'no prompt', state: initialRun, form: { ...form, prompt: '' }, enabled: false, reason: 'Type a prompt for the agent' },
      { what: 'running', state: run(started()), form, enabled: false, reason: 'An agent is running in this panel: stop it first' },
      { what: 'after the end', state: run(started(), ev(event('status', 'exited:0'))), form, enabled: true, reason: 'Start claude in /repo (Ctrl+Enter)' },
    ];
    for (const c of cases) expect(startControl(c.state, c.form), c.what).toEqual({ enabled: c.enabled, reason: c.reason });
  });

  it('stop applies only while a run is going', () => {
    const cases: [string, RunState, boolean, string][] = [
      ['idle', initialRun, false, 'No agent is running'],
      ['starting', run(started()), true, 'Stop the agent'],
      ['running', run(started(), { type: 'spawned' }), true, 'Stop the agent'],
      ['stopping', run(started(), { type: 'spawned' }, { type: 'stop' }), false, 'Stopping the agent…'],
      ['ended', run(started(), ev(event('status', 'exited:0'))), false, 'No agent is running'],
      ['failed', run(started(), { type: 'spawn-failed', error: 'x' }), false, 'No agent is running'],
    ];
    for (const [what, state, enabled, reason] of cases) expect(stopControl(state), what).toEqual({ enabled, reason });
  });
});

describe('follow-ups', () => {
  const tools: CliInfo[] = [
    { name: 'claude', available: true, version: '2.0', path: '/bin/claude' },
    { name: 'codex', available: true, version: '1.0', path: '/bin/codex' },
  ];
  const form: RunForm = { folder: '/repo', tool: 'claude', prompt: 'and the tests', tools };
  const ended = run(started(), ev(event('status', 'exited:0')));
  const running = run(started(), { type: 'spawned' });
  const codexRunning = run({ type: 'start', sessionId: 's1', tool: 'codex' }, { type: 'spawned' });

  it('continue and send say why they cannot apply', () => {
    const cases: [string, (s: RunState, f: RunForm) => unknown, RunState, RunForm, boolean, string][] = [
      ['continue before any run', continueControl, initialRun, form, false, 'No earlier run to continue: start the agent first'],
      ['continue while running', continueControl, running, form, false, 'The agent is still running: wait for it to end, or stop it'],
      ['continue another tool', continueControl, ended, { ...form, tool: 'codex' }, false, 'The last run was claude: choose it again to continue its session'],
      ['continue with nothing', continueControl, ended, { ...form, prompt: ' ' }, false, 'Type a follow-up or attach a file'],
      ['continue while saving', continueControl, ended, { ...form, saving: 1 }, false, 'Wait until the attachments are saved'],
      ['continue an attachment alone', continueControl, ended, { ...form, prompt: '', attachments: 1 }, true,
        'Continue the last claude session with this message (Ctrl+Enter)'],
      ['send with nothing running', sendControl, ended, form, false, 'Messages go to a running agent, and none runs'],
      ['send to codex', sendControl, codexRunning, { ...form, tool: 'codex' }, false,
        'codex takes no messages while it runs: continue its session once it has ended'],
      ['send an attachment alone', sendControl, running, { ...form, prompt: '', attachments: 1 }, true,
        'Send this message to the running claude (Ctrl+Enter)'],
      ['start while saving', startControl, initialRun, { ...form, saving: 2 }, false, 'Wait until the attachments are saved'],
      // The follow-up goes on under the run's identity, which must be known and still there.
      ['continue, identities not read yet', continueControl, ended, { ...form, runIdentity: 'loading' }, false, 'Loading identities…'],
      ['continue, the run\'s identity deleted', continueControl, ended, { ...form, runIdentity: 'gone' }, false,
        'The identity the run was under was deleted: start the agent afresh instead'],
      ['start, the run\'s identity deleted', startControl, ended, { ...form, runIdentity: 'gone' }, true,
        'Start claude in /repo (Ctrl+Enter)'],
    ];
    for (const [what, control, state, f, enabled, reason] of cases) expect(control(state, f), what).toEqual({ enabled, reason });
  });

  it('each run keeps the identity its session was started under', () => {
    const underWork = run({ type: 'start', sessionId: 's1', tool: 'claude', identity: 'id-work' }, ev(event('status', 'exited:0')));
    expect(underWork.identity).toBe('id-work');
    const followed = runReducer(underWork, {
      type: 'start', sessionId: 's2', tool: 'claude', identity: 'id-work', followUp: { prompt: 'more', attachments: [] },
    });
    expect(followed.identity).toBe('id-work');
    // A fresh start under None records none; one whose identity is not known, nothing.
    expect(runReducer(underWork, { type: 'start', sessionId: 's3', tool: 'claude', identity: '' }).identity).toBe('');
    expect(run(started()).identity).toBeNull();
    expect(runReducer(initialRun, { type: 'adopt', sessionId: 's4', tool: 'claude', identity: 'id-home' }).identity).toBe('id-home');
    expect(runReducer(initialRun, { type: 'adopt', sessionId: 's4', tool: 'claude' }).identity).toBeNull();
  });

  it('a follow-up keeps the conversation and adds what the user sent', () => {
    const before = run(started(), ev(event('output', 'first answer')), ev(event('status', 'exited:0')));
    const next = runReducer(before, {
      type: 'start',
      sessionId: 's2',
      tool: 'claude',
      followUp: { prompt: 'and the tests', attachments: ['notes.txt'] },
    });
    expect(next.phase).toBe('starting');
    expect(next.sessionId).toBe('s2');
    expect(next.exitCode).toBeNull();
    expect(next.entries.map((e) => [e.kind, e.text])).toEqual([
      ...before.entries.map((e) => [e.kind, e.text]),
      ['prompt', 'and the tests\nAttached: notes.txt'],
    ]);
    // Events of the earlier session no longer count.
    expect(runReducer(next, ev(event('output', 'late')))).toBe(next);
    const sent = runReducer(run(started(), { type: 'spawned' }), { type: 'message-sent', prompt: '', attachments: ['Pasted image'] });
    expect(sent.entries[sent.entries.length - 1]).toMatchObject({ kind: 'prompt', text: 'Attached: Pasted image' });
    expect(promptText('hi', [])).toBe('hi');
  });
});

describe('following the newest event', () => {
  it.each([
    ['at the end', 1000, 600, 400, true],
    ['a few pixels above the end', 1000, 590, 400, true],
    ['scrolled up to read', 1000, 300, 400, false],
    ['a list shorter than its box', 200, 0, 400, true],
  ])('%s', (_, height, top, client, near) => {
    expect(isNearBottom(height, top, client)).toBe(near);
  });
});

// A failed run ("Invalid API key · Please run /login", exit 1) said only
// "claude ended with exit code 1".
describe('why a run failed', () => {
  it.each([
    [
      'the tool\'s own line after its JSON events',
      '{"type":"system","subtype":"init"}\r\n{"type":"result","is_error":true}\r\nInvalid API key · Please run /login\r\n',
      'Invalid API key · Please run /login',
    ],
    ['colour and a title around it', '\x1b]0;claude\x07\x1b[31mError: rate limited\x1b[0m\n', 'Error: rate limited'],
    ['a JSON line cut before its end is not a reason', 'Not logged in\n{"type":"assistant","message":{"content":[{"ty', 'Not logged in'],
    ['only JSON', '{"a":1}\n[{"b":2}]\n', null],
    ['nothing', '', null],
  ])('%s', (_, output, reason) => {
    expect(failureReason(output)).toBe(reason);
  });

  // claude's synthetic message, codex's turn.failed: the tool said why in an
  // event while its raw output holds only JSON.
  it('the words of the last error event come first', () => {
    const s = run(started(), ev(event('error', 'falling back')), ev(event('error', 'Invalid API key · Fix external API key')),
      ev(event('error', 'exited:1')));
    expect(s.lastError).toBe('Invalid API key · Fix external API key');
    expect(runFailureReason(s.lastError, '{"type":"result","is_error":true}\n')).toBe('Invalid API key · Fix external API key');
    expect(runFailureReason(null, 'Usage: x\n')).toBe('Usage: x');
    expect(run(started(), { type: 'start', sessionId: 's2', tool: 'claude' }).lastError).toBeNull();
  });

  it('a very long line is cut', () => {
    const reason = failureReason(`${'x'.repeat(1000)}\n`)!;
    expect([...reason]).toHaveLength(300);
    expect(reason.endsWith('…')).toBe(true);
  });

  it.each([
    ['Invalid API key · Please run /login', true],
    ['Error: 401 Unauthorized', true],
    ['OAuth token has expired', true],
    ['Error: ENOSPC: no space left on device', false],
    ['Segmentation fault', false],
    // As the released tools word them.
    ['Not logged in · Please run /login', true],
    ['Invalid API key · Fix external API key', true],
    ['unexpected status 401 Unauthorized: Incorrect API key provided., url: http://127.0.0.1:8080/v1/responses', true],
    ['Incorrect API key provided.', true],
    ['API Error: Connection refused — a firewall or proxy may be blocking it (ECONNREFUSED)', false],
    ["error: unexpected argument '--full-auto' found", false],
  ])('offers Accounts for "%s": %s', (reason, offered) => {
    expect(isAccountProblem(reason)).toBe(offered);
  });
});

describe('a run an earlier load of the page started', () => {
  it('is taken up as running, says its events so far are not shown, and ends with its exit event', () => {
    const s = runReducer(initialRun, { type: 'adopt', sessionId: 's1', tool: 'claude' });
    expect(s.phase).toBe('running');
    expect(s.carried).toBe(true);
    expect(s.entries.map((e) => e.text)).toEqual(['Started before the page reloaded: its earlier events are not shown.']);
    expect(stopControl(s).enabled).toBe(true);
    const ended = runReducer(s, { type: 'session-event', event: event('error', 'exited:1') });
    expect(phaseText(ended)).toBe('claude ended with exit code 1.');
  });

  it('is not taken up over a run of this load', () => {
    const started = runReducer(initialRun, { type: 'start', sessionId: 'mine', tool: 'codex' });
    expect(runReducer(started, { type: 'adopt', sessionId: 's1', tool: 'claude' })).toBe(started);
  });
});

describe('paths the agent reports', () => {
  it.each([
    ['/code/app/.vantorel/worktrees/a/src/main.ts', '/code/app/.vantorel/worktrees/a', 'src/main.ts'],
    ['/code/app/.vantorel/worktrees/a/src/main.ts', '/code/app/.vantorel/worktrees/a/', 'src/main.ts'],
    ['/code/app/.vantorel/worktrees/ab/x', '/code/app/.vantorel/worktrees/a', '/code/app/.vantorel/worktrees/ab/x'],
    ['/etc/hosts', '/code/app', '/etc/hosts'],
    ['src/main.ts', '/code/app', 'src/main.ts'],
  ])('%s in %s reads %s', (path, folder, shown) => {
    expect(relativePath(path, folder)).toBe(shown);
  });
});

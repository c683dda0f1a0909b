import { describe, expect, it } from 'vitest';
import {
  capturedSummary,
  closePreviewWhy,
  repeatText,
  visibleErrors,
  type CapturedError,
  applyError,
  applyEvent,
  countsText,
  detectedText,
  initialView,
  isActive,
  previewLabel,
  runningView,
  scriptName,
  scriptText,
  statusText,
  type DevServerEvent,
  type DevServerView,
} from '../src/lib/devServer';

const P = '/home/u/app';
const ev = (eventType: DevServerEvent['eventType'], content: string, extra: Partial<DevServerEvent> = {}): DevServerEvent => ({
  projectId: P,
  eventType,
  content,
  port: null,
  url: null,
  ...extra,
});
const run = (events: DevServerEvent[], max?: number) =>
  events.reduce<DevServerView>((v, e) => applyEvent(v, e, P, max), initialView());

describe('dev-server view', () => {
  it('follows a run from start to its exit report', () => {
    const steps: Array<[DevServerEvent, string]> = [
      [ev('starting', 'Starting: npm run dev'), 'Starting…'],
      [ev('output', '> vite'), 'Running, waiting for its address…'],
      [ev('ready', 'Server ready on port 5173', { port: 5173, url: 'http://localhost:5173' }), 'Ready at http://localhost:5173'],
      [ev('output', '\x1b[32m  Local: http://localhost:5173/\x1b[0m'), 'Ready at http://localhost:5173'],
      [ev('stopped', 'Server stopped'), 'Stopping…'],
      [ev('stopped', 'Process exited with code -1'), 'Stopped'],
    ];
    let v = initialView();
    for (const [e, text] of steps) {
      v = applyEvent(v, e, P);
      expect(statusText(v)).toBe(text);
    }
    expect(v.lines).toEqual(['> vite', '  Local: http://localhost:5173/']);
    expect(v.url).toBeNull();
  });

  it('tells an exit nobody asked for by its code', () => {
    for (const code of [0, 1, -1]) {
      const v = run([ev('starting', 'Starting: x'), ev('output', 'a'), ev('stopped', `Process exited with code ${code}`)]);
      expect(statusText(v)).toBe(`Process exited with code ${code}`);
    }
  });

  it('keeps only the newest lines and counts the dropped ones', () => {
    const lines = Array.from({ length: 25 }, (_, i) => ev('output', `line ${i}`));
    const v = run([ev('starting', 'Starting: x'), ...lines], 10);
    expect(v.lines).toHaveLength(10);
    expect(v.lines[0]).toBe('line 15');
    expect(v.dropped).toBe(15);
  });

  it('ignores other projects and starts afresh on a new run', () => {
    let v = run([ev('starting', 'Starting: x'), ev('output', 'a')]);
    v = applyEvent(v, { ...ev('output', 'other'), projectId: '/elsewhere' }, P);
    v = applyError(v, { projectId: P, severity: 'error', message: 'Error: a', count: 1 }, P);
    expect(v.lines).toEqual(['a']);
    v = applyEvent(v, ev('starting', 'Starting: x'), P);
    expect(v.lines).toEqual([]);
    expect(v.errors).toBe(0);
  });

  it('counts entries, not repeats', () => {
    const errors = [
      { severity: 'error', count: 1 },
      { severity: 'error', count: 2 },
      { severity: 'error', count: 3 },
      { severity: 'warning', count: 1 },
      { severity: 'error', count: 1 },
    ] as const;
    const v = errors.reduce(
      (acc, e) => applyError(acc, { projectId: P, message: 'm', ...e }, P),
      initialView(),
    );
    expect(countsText(v)).toBe('2 errors, 1 warning');
  });

  it('tells where the command came from', () => {
    expect(detectedText({ command: 'docker compose up', port: null, detectedFrom: 'docker-compose.yml' })).toBe(
      'Found in docker-compose.yml; its port is known once the server prints its address.',
    );
    expect(detectedText(null)).toMatch(/^No dev server command found/);
  });

  // "port 3000" was shown for a script that serves on 8765: the detection's
  // port is the usual one of the tool unless the script's text names it.
  it.each([
    ['named with --port', 'vite --port 4000', 4000, 'Found in the "dev" script of package.json, which names port 4000.'],
    ['named with PORT=', 'PORT=8000 node server.js', 8000, 'Found in the "dev" script of package.json, which names port 8000.'],
    ['a port of its own', 'python3 -m http.server 8765', 3000, 'guess'],
    ['a longer number holding it', 'serve --port 30001', 3000, 'guess'],
    ['the script unreadable', null, 5173, 'guess'],
  ])('port shown as the script\'s own only when its text names it: %s', (_, script, port, said) => {
    const text = detectedText({ command: 'npm run dev', port, detectedFrom: 'package.json:dev' }, script);
    if (said === 'guess') {
      expect(text).toBe(
        `Found in the "dev" script of package.json. Port ${port} is only the usual one for it, not read from the command; the address the server prints is shown once it is ready.`,
      );
    } else expect(text).toBe(said);
  });

  it('reads a script out of package.json, and nothing out of a broken one', () => {
    expect(scriptName({ command: 'npm run web', port: 3000, detectedFrom: 'package.json:web' })).toBe('web');
    expect(scriptName({ command: 'bin/dev', port: 3000, detectedFrom: 'bin/dev' })).toBeNull();
    expect(scriptText('{"scripts": {"web": "node s.js 8765"}}', 'web')).toBe('node s.js 8765');
    for (const broken of ['{', 'null', '{"scripts": 1}', '{"scripts": {"web": 2}}', '{"scripts": {}}'])
      expect(scriptText(broken, 'web')).toBeNull();
  });

  it('a server the core runs that this load did not start shows as running, with Stop and its kept address', () => {
    const v = runningView('http://localhost:41234');
    expect(isActive(v.status)).toBe(true);
    expect(statusText(v)).toBe('Ready at http://localhost:41234');
    expect(statusText(runningView(null))).toBe('Running (started before the page was loaded; its address was not kept)');
    // Its next start is a run of its own.
    const restarted = applyEvent(v, { projectId: P, eventType: 'starting', content: 'Starting: x', port: null, url: null }, P);
    expect(restarted.carried).toBe(false);
  });

  it('names previews per project and never "main"', () => {
    expect(previewLabel(P)).toBe(previewLabel(P));
    expect(previewLabel(P)).not.toBe(previewLabel('/other'));
    expect(previewLabel('main')).toMatch(/^preview-[0-9a-f]+$/);
  });
});

describe('captured errors list', () => {
  const entry = (message: string, lastSeen: string, count = 1): CapturedError => ({
    count,
    firstSeen: '2026-01-01T10:00:00+00:00',
    lastSeen,
    message,
    severity: 'error',
  });
  const entries = [
    entry('A', '2026-01-01T10:00:01+00:00'),
    entry('B', '2026-01-01T10:00:05+00:00', 3),
    entry('C', '2026-01-01T10:00:09+00:00'),
  ];
  it.each([
    ['nothing cleared: newest first', null, ['C', 'B', 'A']],
    ['cleared between B and C', Date.parse('2026-01-01T10:00:06Z'), ['C']],
    ['cleared after everything', Date.parse('2026-01-01T10:00:10Z'), []],
    ['cleared before everything', Date.parse('2026-01-01T09:00:00Z'), ['C', 'B', 'A']],
  ])('%s', (_name, clearedAt, expected) => {
    expect(visibleErrors(entries, clearedAt).map((e) => e.message)).toEqual(expected);
    // The core's answer is left as it was.
    expect(entries.map((e) => e.message)).toEqual(['A', 'B', 'C']);
  });

  it('a repeat after the clear brings its entry back', () => {
    const cleared = Date.parse('2026-01-01T10:00:10Z');
    const repeated = [entry('A', '2026-01-01T10:00:12+00:00', 2)];
    expect(visibleErrors(repeated, cleared).map((e) => [e.message, repeatText(e.count)])).toEqual([['A', '×2']]);
  });

  it.each([
    [1, ''],
    [2, '×2'],
    [50, '×50'],
  ])('repeat count %d reads %j', (count, text) => {
    expect(repeatText(count)).toBe(text);
  });

  it('Close preview says why it is off', () => {
    expect(closePreviewWhy(false)).toBe('No preview window is open');
    expect(closePreviewWhy(true)).toBeNull();
  });
});

describe('captured summary', () => {
  const e = (severity: 'error' | 'warning', count = 1): CapturedError => ({
    count,
    firstSeen: '2026-01-01T10:00:00+00:00',
    lastSeen: '2026-01-01T10:00:00+00:00',
    message: 'x',
    severity,
  });
  it.each([
    ['none', [], 'Nothing captured yet.'],
    ['one error repeated counts once', [e('error', 3)], '1 line captured: 1 error, 0 warnings'],
    ['both kinds', [e('error'), e('warning'), e('warning')], '3 lines captured: 1 error, 2 warnings'],
  ])('%s', (_name, entries, text) => {
    expect(capturedSummary(entries)).toBe(text);
  });
});

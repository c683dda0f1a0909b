// One terminal session's protocol with the core, free of any view:
// - "pty-output" and "pty-exit" are listened to before the spawn, and what
//   arrives before its answer is kept, in order, until the session id is
//   known; then only this session's events pass;
// - writes and resizes wait for the spawn and go out one at a time (keys
//   typed meanwhile in one write, only the latest size);
// - dispose stops listening and ends the session, also one still starting.
import type { ArgsOf, Invoke, Listen, UnlistenFn } from './commands';
import { orderedSender, orderedWriter } from './orderedWriter';
import type { PtyExitEvent, PtyOutputEvent } from './records';

export type SpawnRequest =
  | { command: 'pty_spawn'; args: ArgsOf<'pty_spawn'> }
  | { command: 'pty_spawn_command'; args: ArgsOf<'pty_spawn_command'> };

export interface SessionSinks {
  output(bytes: Uint8Array): void;
  // Program sessions only: a login shell's session sends no exit.
  exit?(code: number): void;
  // A start, write or resize that failed while the session is open.
  error(error: unknown): void;
}

export interface TerminalSession {
  write(data: string): void;
  resize(cols: number, rows: number): void;
  dispose(): void;
}

type Arrival = { kind: 'output'; event: PtyOutputEvent } | { kind: 'exit'; event: PtyExitEvent };

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function openTerminalSession(
  core: { invoke: Invoke; listen: Listen },
  spawn: SpawnRequest,
  sinks: SessionSinks,
): TerminalSession {
  const { invoke, listen } = core;
  let disposed = false;
  let id: string | null = null;
  const early: Arrival[] = [];
  const unlisteners: UnlistenFn[] = [];

  // Resolves to the session id, or null once the session will never run.
  let settle: (id: string | null) => void = () => {};
  const started = new Promise<string | null>((resolve) => (settle = resolve));

  const report = (error: unknown) => (disposed ? console.error(error) : sinks.error(error));

  const deliver = (a: Arrival) => {
    if (a.event.sessionId !== id) return;
    if (a.kind === 'output') sinks.output(decodeBase64(a.event.data));
    else sinks.exit?.(a.event.exitCode);
  };
  const arrive = (a: Arrival) => {
    if (disposed) return;
    if (id === null) early.push(a);
    else deliver(a);
  };
  const hold = (unlisten: UnlistenFn) => {
    if (disposed) unlisten().catch(console.error);
    else unlisteners.push(unlisten);
  };

  const start = async () => {
    hold(await listen('pty-output', ({ payload }) => arrive({ kind: 'output', event: payload })));
    hold(await listen('pty-exit', ({ payload }) => arrive({ kind: 'exit', event: payload })));
    if (disposed) return;
    const sessionId = await invoke(spawn.command, spawn.args);
    if (disposed) {
      await invoke('pty_kill', { sessionId });
      return;
    }
    id = sessionId;
    for (const a of early.splice(0)) deliver(a);
    settle(sessionId);
  };
  start().catch((error) => {
    settle(null);
    report(error);
  });

  // Runs `call` once the session runs; nothing once it never will.
  const whenStarted = async (call: (sessionId: string) => Promise<unknown>) => {
    const sessionId = await started;
    if (sessionId !== null && !disposed) await call(sessionId);
  };
  const write = orderedWriter((data) => whenStarted((sessionId) => invoke('pty_write', { sessionId, data })), report);
  const resize = orderedSender<{ cols: number; rows: number }>(
    (size) => whenStarted((sessionId) => invoke('pty_resize', { sessionId, ...size })),
    (_, latest) => latest,
    report,
  );

  return {
    write,
    resize: (cols, rows) => resize({ cols, rows }),
    dispose() {
      if (disposed) return;
      disposed = true;
      early.length = 0;
      for (const unlisten of unlisteners.splice(0)) unlisten().catch(console.error);
      if (id !== null) invoke('pty_kill', { sessionId: id }).catch(console.error);
      settle(null);
    },
  };
}

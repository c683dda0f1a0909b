// One terminal session's protocol with the core, free of any view:
// - "pty-output" and "pty-exit" are listened to before the spawn, and what
//   arrives before its answer is kept, in order, until the session id is
//   known; then only this session's events pass;
// - writes and resizes wait for the spawn and go out one at a time (keys
//   typed meanwhile in one write, only the latest size);
// - dispose stops listening and ends the session, also one still starting;
// - output is handled once the sink's promise settles (the terminal wrote
//   it): the core holds the session's output back until then;
// - with a ledger, sessions an earlier load of the page left are ended
//   before the spawn, and this one is recorded until it is ended;
// - with `adopt` too, the newest of them that still runs and that `adopt`
//   accepts is taken over instead of spawning: through the stream, what the
//   core kept of its output is shown first, in place of its bytes before
//   that (without the stream, its output so far is lost); a size change
//   makes a full-screen program redraw.
import type { ArgsOf, Invoke, Listen, UnlistenFn } from './commands';
import { orderedSender, orderedWriter } from './orderedWriter';
import type { PtyExitEvent, PtyOutputEvent } from './records';
import type { SessionLedger } from './sessionLedger';
import type { TerminalStream } from './terminalStream';

export type SpawnRequest =
  | { command: 'pty_spawn'; args: ArgsOf<'pty_spawn'> }
  | { command: 'pty_spawn_command'; args: ArgsOf<'pty_spawn_command'> }
  | { command: 'spawn_terminal_agent'; args: ArgsOf<'spawn_terminal_agent'> }
  | { command: 'resume_terminal_agent'; args: ArgsOf<'resume_terminal_agent'> };

export interface SessionSinks {
  // May return a promise that settles once the bytes are shown.
  output(bytes: Uint8Array): unknown;
  // Program sessions only: a login shell's session sends no exit.
  exit?(code: number, laterOutputDropped?: boolean): void;
  // A start, write or resize that failed while the session is open.
  error(error: unknown): void;
  // The core's id of the session, once it runs.
  started?(sessionId: string): void;
  // Before the spawn: the session a load of the page left for the same
  // request was ended (the core keeps no output to show it again), by a
  // reload or with the program.
  replaced?(why: ReplacedBy): void;
  // Instead of the spawn: the session a load of the page left was taken
  // over, and what it printed before could not be shown again.
  adopted?(): void;
}

// What the terminal says when its program ended, and when its session went
// with the page it belonged to.
// A second line when what the program left running still held the terminal.
export const LATER_OUTPUT_LINE = '[what it left running still holds the terminal: its later output is not kept]';
export const exitLine = (code: number, laterOutputDropped = false) =>
  `[process exited with code ${code}]` + (laterOutputDropped ? `\r\n${LATER_OUTPUT_LINE}` : '');
export const RELOAD_LINE = '[terminal ended when the page reloaded]';
export const CLOSED_LINE = '[terminal ended when Vantorel was closed]';
export type ReplacedBy = 'reload' | 'closed';
export const replacedLine = (why: ReplacedBy) => (why === 'closed' ? CLOSED_LINE : RELOAD_LINE);
export const ADOPTED_LINE = '[reconnected after the page reloaded: earlier output is not shown]';

// The sessions this load of the page started: ending one of them (a restart,
// a tab closed and opened again) is no reload.
const startedHere = new Set<string>();

export interface TerminalSession {
  write(data: string): void;
  resize(cols: number, rows: number): void;
  // With 'page-left' the session stays recorded, so that the next load of
  // the page says it ended, however soon the core answers the kill; with
  // 'detach' it is not ended at all, for the next load to take over.
  dispose(reason?: 'page-left' | 'detach'): void;
}

// What a view is told of its session beside the output.
export interface SessionNotes {
  exit?(code: number, laterOutputDropped?: boolean): void;
  replaced?(why: ReplacedBy): void;
  adopted?(): void;
}

// The notes of one session, kept for a view that subscribes late.
export function createNoteBoard() {
  const views = new Set<SessionNotes>();
  let exitCode: number | null = null;
  let dropped = false;
  let replaced: ReplacedBy | null = null;
  let adopted = false;
  return {
    exit(code: number, laterOutputDropped = false) {
      exitCode = code;
      dropped = laterOutputDropped;
      for (const v of views) v.exit?.(code, dropped);
    },
    replaced(why: ReplacedBy) {
      replaced = why;
      for (const v of views) v.replaced?.(why);
    },
    adopted() {
      adopted = true;
      for (const v of views) v.adopted?.();
    },
    subscribe(notes: SessionNotes) {
      views.add(notes);
      if (replaced) notes.replaced?.(replaced);
      if (adopted) notes.adopted?.();
      if (exitCode !== null) notes.exit?.(exitCode, dropped);
      return () => void views.delete(notes);
    },
  };
}

type Arrival = { kind: 'output'; event: PtyOutputEvent } | { kind: 'exit'; event: PtyExitEvent };
// An arrival kept until the session id is known, and how to report it handled.
type Early = { arrival: Arrival; handled: (result: unknown) => void };

// The engine's own decoder where it has one: a terminal's output is all
// Base64, and the page decodes it on the thread xterm.js parses on.
const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

export function decodeBase64(text: string): Uint8Array {
  if (nativeFromBase64) return nativeFromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// With `core.stream`, output and end come as the page's binary stream
// (terminalStream.ts) instead of the "pty-output" and "pty-exit" events.
export function openTerminalSession(
  core: { invoke: Invoke; listen: Listen; stream?: TerminalStream },
  spawn: SpawnRequest,
  sinks: SessionSinks,
  ledger?: SessionLedger,
  adopt?: (id: string) => boolean | Promise<boolean>,
): TerminalSession {
  const { invoke, listen, stream } = core;
  let disposed = false;
  let leaving: 'page-left' | 'detach' | undefined;
  let id: string | null = null;
  // Replay pieces not yet written: the terminal's answers to them are dropped.
  let replaying = 0;
  const early: Early[] = [];
  const unlisteners: UnlistenFn[] = [];

  // Resolves to the session id, or null once the session will never run.
  let settle: (id: string | null) => void = () => {};
  const started = new Promise<string | null>((resolve) => (settle = resolve));

  const report = (error: unknown) => (disposed ? console.error(error) : sinks.error(error));

  const deliver = (a: Arrival): unknown => {
    if (a.event.sessionId !== id) return;
    if (a.kind === 'output') return sinks.output(decodeBase64(a.event.data));
    sinks.exit?.(a.event.exitCode, a.event.laterOutputDropped === true);
  };
  const arrive = (a: Arrival): unknown => {
    if (disposed) return;
    if (id !== null) return deliver(a);
    return new Promise<unknown>((handled) => early.push({ arrival: a, handled }));
  };
  const releaseEarly = () => {
    for (const e of early.splice(0)) e.handled(undefined);
  };
  const hold = (unlisten: UnlistenFn) => {
    if (disposed) unlisten().catch(console.error);
    else unlisteners.push(unlisten);
  };

  // The stream keeps this session's frames from its spawn until its claim.
  let expecting: (() => void) | null = null;
  const start = async () => {
    if (stream) {
      expecting = stream.expect();
      hold(async () => expecting?.());
      await stream.ready();
    } else {
      hold(await listen('pty-output', ({ payload }) => arrive({ kind: 'output', event: payload })));
      hold(await listen('pty-exit', ({ payload }) => arrive({ kind: 'exit', event: payload })));
    }
    if (disposed) return;
    // Only what an earlier load left: one of this load's own is being ended.
    const adoptable = adopt && ((earlierId: string) => !startedHere.has(earlierId) && adopt(earlierId));
    const earlier = await ledger?.endEarlier(invoke, adoptable).catch((error) => {
      console.error(error);
      return null;
    });
    if (disposed) return;
    const adopted = earlier?.adopted ?? null;
    // Taken over, the terminal goes on: what else was ended is not its news.
    if (adopted === null && earlier?.ended.some((id) => !startedHere.has(id))) sinks.replaced?.(earlier.closed ? 'closed' : 'reload');
    const sessionId = adopted ?? (await invoke(spawn.command, spawn.args));
    if (disposed) {
      // A session taken over as the page goes is left for its next load.
      if (adopted === null || leaving !== 'detach') await invoke('pty_kill', { sessionId });
      if (adopted !== null && leaving === undefined) ledger?.remove(sessionId);
      return;
    }
    id = sessionId;
    nudge = adopted !== null;
    startedHere.add(sessionId);
    ledger?.add(sessionId);
    sinks.started?.(sessionId);
    if (adopted !== null && !stream) sinks.adopted?.();
    if (stream) {
      const unclaim = stream.claim(
        sessionId,
        {
          output: (bytes) => (disposed ? undefined : sinks.output(bytes)),
          // What the terminal answers to queries in old output is no input.
          replay: (bytes) => {
            if (disposed) return;
            replaying++;
            return Promise.resolve(sinks.output(bytes)).finally(() => replaying--);
          },
          end: (event) => {
            if (!disposed) sinks.exit?.(event.exitCode, event.laterOutputDropped === true);
          },
        },
        { awaitReplay: adopted !== null },
      );
      hold(async () => unclaim());
      expecting?.();
      if (adopted !== null)
        invoke('pty_replay', { sessionId }).catch((error) => {
          console.error(error);
          stream.resume(sessionId);
          if (!disposed) sinks.adopted?.();
        });
    }
    for (const e of early.splice(0)) e.handled(deliver(e.arrival));
    settle(sessionId);
  };
  start().catch((error) => {
    expecting?.();
    releaseEarly();
    settle(null);
    report(error);
  });

  // Runs `call` once the session runs; nothing once it never will.
  const whenStarted = async (call: (sessionId: string) => Promise<unknown>) => {
    const sessionId = await started;
    if (sessionId !== null && !disposed) await call(sessionId);
  };
  const send = orderedWriter((data) => whenStarted((sessionId) => invoke('pty_write', { sessionId, data })), report);
  const write = (data: string) => {
    if (replaying === 0) send(data);
  };
  // A session taken over first gets a size one row off, then its own: the
  // change is what makes a full-screen program draw its screen again.
  let nudge = false;
  const resize = orderedSender<{ cols: number; rows: number }>(
    (size) =>
      whenStarted(async (sessionId) => {
        if (nudge) {
          nudge = false;
          await invoke('pty_resize', { sessionId, cols: size.cols, rows: size.rows > 1 ? size.rows - 1 : size.rows + 1 });
        }
        await invoke('pty_resize', { sessionId, ...size });
      }),
    (_, latest) => latest,
    report,
  );

  return {
    write,
    resize: (cols, rows) => resize({ cols, rows }),
    dispose(reason) {
      if (disposed) return;
      disposed = true;
      leaving = reason;
      releaseEarly();
      for (const unlisten of unlisteners.splice(0)) unlisten().catch(console.error);
      // Forgotten only once ended: a page that goes before the answer
      // leaves the id for its next load.
      const ended = id;
      if (ended !== null && reason !== 'detach')
        invoke('pty_kill', { sessionId: ended }).then(() => reason !== 'page-left' && ledger?.remove(ended), console.error);
      settle(null);
    },
  };
}

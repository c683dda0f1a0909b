// The page's one binary stream of terminal bytes. The core writes every
// terminal session's output as frames into the body of one response
// (fetch() of TERMINAL_STREAM_URL) in the order its reader read them:
//
//   kind (1 byte: 0 bytes, 1 end, 2 open) | id length (1 byte) |
//   payload length (4 bytes, little-endian) | session id | payload
//
// A frame's bytes reach the session's sink as views into the chunks the
// stream gives (no copy, no text), in pieces where a frame spans chunks; an
// end carries the JSON text of the session's "pty-exit" and comes after its
// last bytes; an open frame starts each stream and carries nothing. Each piece is acknowledged ("pty_ack") once the sink's promise
// settles (xterm.js wrote it): the core charges a session's bytes until
// then and stops reading its terminal past its high-water mark.
//
// A session's frames that arrive before anyone claims it (its spawn not yet
// answered) are kept while some claim is expected, and then handed over in
// order; with none expected they are acknowledged and dropped, as events
// nobody listens to are.
import type { PtyExitEvent } from './records';

export const TERMINAL_STREAM_URL = 'vantorel://localhost/__vantorel/terminal-stream';

export const FRAME_BYTES = 0;
export const FRAME_END = 1;
const HEADER = 6;

export interface StreamSink {
  // May return a promise that settles once the bytes are shown.
  output(bytes: Uint8Array): unknown;
  end(event: PtyExitEvent): void;
}

export interface TerminalStream {
  // Settles once the core writes into the page's stream: a session spawned
  // after it loses none of its output.
  ready(): Promise<void>;
  // A claim will come (a spawn is under way): unclaimed frames are kept
  // until the returned function is called.
  expect(): () => void;
  // The session's frames, those kept for it first; the function stops them.
  claim(sessionId: string, sink: StreamSink): () => void;
}

export type Ack = (sessionId: string, bytes: number) => void;

// Cuts the stream's chunks into frames: `bytes` for each piece of a bytes
// frame (a view into the chunk), `end` for each whole end frame.
export function createFrameReader(
  bytes: (sessionId: string, piece: Uint8Array) => void,
  end: (sessionId: string, payload: Uint8Array) => void,
) {
  const decoder = new TextDecoder();
  const header = new Uint8Array(HEADER + 255);
  let have = 0; // header bytes kept
  let need = HEADER; // header bytes wanted (grows by the id's length)
  let id = '';
  let kind = 0;
  let left = 0; // payload bytes still to come
  let inPayload = false;
  let endPayload: Uint8Array | null = null;
  let endAt = 0;

  return (chunk: Uint8Array) => {
    let at = 0;
    while (at < chunk.length) {
      if (!inPayload) {
        const n = Math.min(need - have, chunk.length - at);
        header.set(chunk.subarray(at, at + n), have);
        have += n;
        at += n;
        if (have < need) return;
        if (need === HEADER) {
          need = HEADER + header[1];
          if (have < need) continue;
        }
        kind = header[0];
        left = (header[2] | (header[3] << 8) | (header[4] << 16) | (header[5] << 24)) >>> 0;
        id = decoder.decode(header.subarray(HEADER, need));
        have = 0;
        need = HEADER;
        inPayload = true;
        if (kind === FRAME_END) {
          endPayload = new Uint8Array(left);
          endAt = 0;
        }
      }
      const n = Math.min(left, chunk.length - at);
      const piece = chunk.subarray(at, at + n);
      at += n;
      left -= n;
      if (kind === FRAME_END && endPayload) {
        endPayload.set(piece, endAt);
        endAt += n;
      } else if (n > 0) {
        if (kind === FRAME_BYTES) bytes(id, piece);
      }
      if (left === 0) {
        inPayload = false;
        if (kind === FRAME_END && endPayload) end(id, endPayload);
        endPayload = null;
      }
    }
  };
}

type Held = { kind: 'bytes'; data: Uint8Array } | { kind: 'end'; event: PtyExitEvent };

// A session's acknowledgements go out together: at once when this many
// bytes are owed (well below the core's low-water mark, so its reader never
// waits on the page's batching), else shortly after the last.
export const ACK_BYTES = 64 << 10;
const ACK_DELAY_MS = 10;

export function batchedAck(send: Ack, bytesAtOnce = ACK_BYTES, delay = ACK_DELAY_MS): Ack {
  const owed = new Map<string, number>();
  let timer: ReturnType<typeof setTimeout> | null = null;
  const flush = () => {
    timer = null;
    for (const [sessionId, bytes] of owed) send(sessionId, bytes);
    owed.clear();
  };
  return (sessionId, bytes) => {
    const now = (owed.get(sessionId) ?? 0) + bytes;
    if (now >= bytesAtOnce) {
      owed.delete(sessionId);
      send(sessionId, now);
      return;
    }
    owed.set(sessionId, now);
    if (timer === null) timer = setTimeout(flush, delay);
  };
}

const isThenable = (value: unknown): value is PromiseLike<unknown> =>
  typeof value === 'object' && value !== null && typeof (value as { then?: unknown }).then === 'function';

// The routing of frames to claims, apart from where the chunks come from.
export function createStreamRouter(ack: Ack) {
  const claims = new Map<string, StreamSink>();
  const held = new Map<string, Held[]>();
  let expected = 0;

  const give = (sessionId: string, sink: StreamSink, data: Uint8Array) => {
    let handled: unknown;
    try {
      handled = sink.output(data);
    } catch (error) {
      console.error(error);
    }
    if (isThenable(handled)) {
      Promise.resolve(handled).then(
        () => ack(sessionId, data.length),
        (error) => {
          console.error(error);
          ack(sessionId, data.length);
        },
      );
    } else ack(sessionId, data.length);
  };
  const finish = (sink: StreamSink, event: PtyExitEvent) => {
    try {
      sink.end(event);
    } catch (error) {
      console.error(error);
    }
  };
  const dropHeld = () => {
    for (const [sessionId, frames] of held)
      for (const f of frames) if (f.kind === 'bytes') ack(sessionId, f.data.length);
    held.clear();
  };
  const keep = (sessionId: string, frame: Held) => {
    const list = held.get(sessionId);
    if (list) list.push(frame);
    else held.set(sessionId, [frame]);
  };

  const stream: TerminalStream = {
    ready: () => Promise.resolve(),
    expect() {
      expected++;
      let done = false;
      return () => {
        if (done) return;
        done = true;
        if (--expected === 0) dropHeld();
      };
    },
    claim(sessionId, sink) {
      claims.set(sessionId, sink);
      for (const f of held.get(sessionId) ?? []) {
        if (f.kind === 'bytes') give(sessionId, sink, f.data);
        else finish(sink, f.event);
      }
      held.delete(sessionId);
      return () => {
        if (claims.get(sessionId) === sink) claims.delete(sessionId);
      };
    },
  };

  const onBytes = (sessionId: string, data: Uint8Array) => {
    const sink = claims.get(sessionId);
    if (sink) give(sessionId, sink, data);
    else if (expected > 0) keep(sessionId, { kind: 'bytes', data });
    else ack(sessionId, data.length);
  };
  const decoder = new TextDecoder();
  const onEnd = (sessionId: string, payload: Uint8Array) => {
    let event: PtyExitEvent;
    try {
      event = JSON.parse(decoder.decode(payload)) as PtyExitEvent;
    } catch (error) {
      console.error(error);
      return;
    }
    const sink = claims.get(sessionId);
    if (sink) finish(sink, event);
    else if (expected > 0) keep(sessionId, { kind: 'end', event });
  };
  // A reader of one response: each starts at a frame's start.
  return { stream, reader: () => createFrameReader(onBytes, onEnd) };
}

// How long a stream that ended waits before it is opened again.
const REOPEN_MS = 500;

// The page's stream, opened at the first expect or claim and opened again
// whenever it ends while the page lives.
export function openTerminalStream(ack: Ack, fetcher: typeof fetch = (input, init) => fetch(input, init)): TerminalStream {
  const router = createStreamRouter(ack);
  let started = false;
  let opened: () => void = () => {};
  const open = new Promise<void>((resolve) => (opened = resolve));
  const run = async () => {
    for (;;) {
      try {
        const response = await fetcher(TERMINAL_STREAM_URL, { cache: 'no-store' });
        const reader = response.body?.getReader();
        if (!reader) throw new Error('the terminal stream has no body');
        opened();
        const feed = router.reader();
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          if (value) feed(value);
        }
      } catch (error) {
        console.error('terminal stream:', error);
      }
      opened(); // a stream that could not open holds no spawn back
      await new Promise((resolve) => setTimeout(resolve, REOPEN_MS));
    }
  };
  const start = () => {
    if (started) return;
    started = true;
    void run();
  };
  return {
    ready() {
      start();
      return open;
    },
    expect() {
      start();
      return router.stream.expect();
    },
    claim(sessionId, sink) {
      start();
      return router.stream.claim(sessionId, sink);
    },
  };
}

// The page's one binary stream of terminal bytes. The core writes every
// terminal session's output as frames into a socket that the page's own
// process reads (its extension gives the page `__vantorelTerminalPort`),
// in the order its reader read them:
//
//   kind (1 byte: 0 bytes, 1 end, 2 replay) | id length (1 byte) |
//   payload length (4 bytes, little-endian) | session id | payload
//
// The port reads into one buffer again and again, so a chunk holds only
// while it is being read: each session's bytes of one chunk are copied out
// together (no text, no Base64) into arrays used again and again, in pieces
// of at most PIECE_BYTES, and reach its sink in order; an end carries the JSON text of the session's
// "pty-exit" and comes after its last bytes; a frame of another kind is
// passed over. Each piece is
// acknowledged on the port once the sink's promise settles (xterm.js wrote
// it): the core charges a session's bytes until then and stops reading its
// terminal past its high-water mark.
//
// A replay is what a session printed lately, sent once on request to a page
// loaded anew: a claim that awaits it acknowledges and drops the session's
// bytes that come before it (the replay holds them), shows the replay
// unacknowledged (nothing is charged for it), and keeps an end until after it.
//
// A session's frames that arrive before anyone claims it (its spawn not yet
// answered) are kept while some claim is expected, and then handed over in
// order; with none expected they are acknowledged and dropped, as events
// nobody listens to are.
import type { PtyExitEvent } from './records';

export const FRAME_BYTES = 0;
export const FRAME_END = 1;
export const FRAME_REPLAY = 2;
const HEADER = 6;

export interface StreamSink {
  // May return a promise that settles once the bytes are shown.
  output(bytes: Uint8Array): unknown;
  end(event: PtyExitEvent): void;
  // What the session printed lately (else given to `output`).
  replay?(bytes: Uint8Array): unknown;
  // The replay was all given.
  replayed?(): void;
}

export interface ClaimOptions {
  // The session's replay will come: its bytes before it are dropped.
  awaitReplay?: boolean;
}

export interface TerminalStream {
  // Settles once the core writes into the page's stream: a session spawned
  // after it loses none of its output.
  ready(): Promise<void>;
  // A claim will come (a spawn is under way): unclaimed frames are kept
  // until the returned function is called.
  expect(): () => void;
  // The session's frames, those kept for it first; the function stops them.
  claim(sessionId: string, sink: StreamSink, options?: ClaimOptions): () => void;
  // The awaited replay will not come: the session's bytes pass from now.
  resume(sessionId: string): void;
}

export type Ack = (sessionId: string, bytes: number) => void;

// What one delivery to a sink holds at most.
export const PIECE_BYTES = 64 << 10;

// A frame's session id, made into text once per id seen: a decode per
// frame cost more than the rest of the frame's reading.
function createIdReader() {
  const decoder = new TextDecoder();
  const known = new Map<number, Array<{ bytes: Uint8Array; id: string }>>();
  return (src: Uint8Array, from: number, length: number): string => {
    let hash = 0x811c9dc5;
    for (let i = 0; i < length; i++) hash = Math.imul(hash ^ src[from + i], 0x01000193);
    const same = known.get(hash);
    if (same)
      for (const k of same) {
        if (k.bytes.length !== length) continue;
        let i = 0;
        while (i < length && k.bytes[i] === src[from + i]) i++;
        if (i === length) return k.id;
      }
    const bytes = src.slice(from, from + length);
    const id = decoder.decode(bytes);
    if (same) same.push({ bytes, id });
    else known.set(hash, [{ bytes, id }]);
    return id;
  };
}

// Cuts the stream's chunks into frames: `bytes` for each session's bytes of
// a chunk (whole frames or pieces of them, at most PIECE_BYTES at a time,
// as views into the chunk that hold only during the call; `replay` for a
// replay's), before that session's `end` and before the chunk's call
// returns; `replayed` once a replay's last piece was given.
export function createFrameReader(
  bytes: (sessionId: string, parts: Uint8Array[], size: number, replay: boolean) => void,
  end: (sessionId: string, payload: Uint8Array) => void,
  replayed: (sessionId: string) => void = () => {},
) {
  const idOf = createIdReader();
  const header = new Uint8Array(HEADER + 255);
  let have = 0; // header bytes gathered across chunks
  let id = '';
  let kind = 0;
  let left = 0; // payload bytes still to come
  let inPayload = false;
  let endPayload: Uint8Array | null = null;
  let endAt = 0;
  // This chunk's views per session, not yet handed on.
  const pending = new Map<string, { parts: Uint8Array[]; size: number; replay: boolean }>();
  const deliver = (sessionId: string) => {
    const p = pending.get(sessionId);
    if (!p) return;
    pending.delete(sessionId);
    bytes(sessionId, p.parts, p.size, p.replay);
  };
  const keep = (sessionId: string, chunk: Uint8Array, from: number, length: number, replay: boolean) => {
    if (pending.get(sessionId)?.replay === !replay) deliver(sessionId);
    for (let at = from; at < from + length; ) {
      let p = pending.get(sessionId);
      if (!p) pending.set(sessionId, (p = { parts: [], size: 0, replay }));
      const n = Math.min(from + length - at, PIECE_BYTES - p.size);
      p.parts.push(chunk.subarray(at, at + n));
      p.size += n;
      at += n;
      if (p.size === PIECE_BYTES) deliver(sessionId);
    }
  };
  // Reads a whole header from `src` at `base`.
  const begin = (src: Uint8Array, base: number) => {
    kind = src[base];
    left = (src[base + 2] | (src[base + 3] << 8) | (src[base + 4] << 16) | (src[base + 5] << 24)) >>> 0;
    id = idOf(src, base + HEADER, src[base + 1]);
    inPayload = true;
    if (kind === FRAME_END) {
      endPayload = new Uint8Array(left);
      endAt = 0;
    }
  };

  return (chunk: Uint8Array) => {
    let at = 0;
    const size = chunk.length;
    while (at < size) {
      if (!inPayload) {
        if (have === 0 && size - at >= HEADER && size - at >= HEADER + chunk[at + 1]) {
          // The whole header is here: read in place.
          begin(chunk, at);
          at += HEADER + chunk[at + 1];
        } else {
          while (have < HEADER && at < size) header[have++] = chunk[at++];
          if (have < HEADER) break;
          const need = HEADER + header[1];
          while (have < need && at < size) header[have++] = chunk[at++];
          if (have < need) break;
          have = 0;
          begin(header, 0);
        }
      }
      const n = Math.min(left, size - at);
      left -= n;
      if (kind === FRAME_END && endPayload) {
        endPayload.set(chunk.subarray(at, at + n), endAt);
        endAt += n;
      } else if (n > 0 && (kind === FRAME_BYTES || kind === FRAME_REPLAY)) {
        keep(id, chunk, at, n, kind === FRAME_REPLAY);
      }
      at += n;
      if (left === 0) {
        inPayload = false;
        if (kind === FRAME_END && endPayload) {
          deliver(id);
          end(id, endPayload);
        } else if (kind === FRAME_REPLAY) {
          deliver(id);
          replayed(id);
        }
        endPayload = null;
      }
    }
    for (const sessionId of [...pending.keys()]) deliver(sessionId);
  };
}

type Held = { kind: 'bytes'; data: Uint8Array; piece: Uint8Array } | { kind: 'end'; event: PtyExitEvent };

// What sinks are given is copied out of the port's chunk into arrays that
// are used again once their sink is done with them: a new array per piece
// cost its allocation, clearing and first touch, more than the copy.
// Enough for what one flooding session has in the page at its high mark.
const POOL_KEPT = 24;

function createPiecePool() {
  const free: Uint8Array[] = [];
  return {
    // `size` bytes of `parts` in an array of the pool's (a view of it).
    copy(parts: Uint8Array[], size: number): { data: Uint8Array; piece: Uint8Array } {
      const piece = free.pop() ?? new Uint8Array(PIECE_BYTES);
      let at = 0;
      for (const p of parts) {
        piece.set(p, at);
        at += p.length;
      }
      return { data: piece.subarray(0, size), piece };
    },
    release(piece: Uint8Array) {
      if (free.length < POOL_KEPT) free.push(piece);
    },
  };
}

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
// A sink's bytes are its to read until its promise settles (or, without
// one, until its call returns): then the array is used again.
export function createStreamRouter(ack: Ack) {
  const claims = new Map<string, StreamSink>();
  const held = new Map<string, Held[]>();
  // Claims whose replay is still to come, and an end that came before it.
  const awaiting = new Map<string, PtyExitEvent | null>();
  const pool = createPiecePool();
  let expected = 0;

  const give = (sessionId: string, sink: StreamSink, data: Uint8Array, piece: Uint8Array, replay = false) => {
    const done = () => {
      if (!replay) ack(sessionId, data.length);
      pool.release(piece);
    };
    let handled: unknown;
    try {
      handled = replay && sink.replay ? sink.replay(data) : sink.output(data);
    } catch (error) {
      console.error(error);
    }
    if (isThenable(handled)) {
      Promise.resolve(handled).then(done, (error) => {
        console.error(error);
        done();
      });
    } else done();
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
      for (const f of frames)
        if (f.kind === 'bytes') {
          ack(sessionId, f.data.length);
          pool.release(f.piece);
        }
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
    claim(sessionId, sink, options) {
      claims.set(sessionId, sink);
      if (options?.awaitReplay) awaiting.set(sessionId, null);
      else awaiting.delete(sessionId);
      for (const f of held.get(sessionId) ?? []) {
        if (f.kind === 'end') {
          if (awaiting.has(sessionId)) awaiting.set(sessionId, f.event);
          else finish(sink, f.event);
        } else if (awaiting.has(sessionId)) {
          ack(sessionId, f.data.length);
          pool.release(f.piece);
        } else give(sessionId, sink, f.data, f.piece);
      }
      held.delete(sessionId);
      return () => {
        if (claims.get(sessionId) !== sink) return;
        claims.delete(sessionId);
        awaiting.delete(sessionId);
      };
    },
    resume: (sessionId) => onReplayed(sessionId),
  };

  const onReplayed = (sessionId: string) => {
    const sink = claims.get(sessionId);
    if (!sink || !awaiting.has(sessionId)) return;
    const end = awaiting.get(sessionId);
    awaiting.delete(sessionId);
    try {
      sink.replayed?.();
    } catch (error) {
      console.error(error);
    }
    if (end) finish(sink, end);
  };
  const onBytes = (sessionId: string, parts: Uint8Array[], size: number, replay: boolean) => {
    const sink = claims.get(sessionId);
    if (replay) {
      // Only a claim that awaits it shows a replay; nothing is owed for it.
      if (sink && awaiting.has(sessionId)) {
        const { data, piece } = pool.copy(parts, size);
        give(sessionId, sink, data, piece, true);
      }
    } else if (sink && awaiting.has(sessionId)) ack(sessionId, size);
    else if (sink) {
      const { data, piece } = pool.copy(parts, size);
      give(sessionId, sink, data, piece);
    } else if (expected > 0) keep(sessionId, { kind: 'bytes', ...pool.copy(parts, size) });
    else ack(sessionId, size);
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
    if (sink && awaiting.has(sessionId)) awaiting.set(sessionId, event);
    else if (sink) finish(sink, event);
    else if (expected > 0) keep(sessionId, { kind: 'end', event });
  };
  // A reader of one response: each starts at a frame's start.
  return { stream, reader: () => createFrameReader(onBytes, onEnd, onReplayed) };
}

// What the page's process offers: `open` asks the core for the stream (one
// before ends), `ack` tells it what xterm.js wrote. Its callbacks run
// outside the page's tasks.
export interface TerminalPort {
  open(onChunk: (chunk: Uint8Array) => void, onOpen: () => void, onEnd: (why: string) => void): void;
  ack(sessionId: string, bytes: number): void;
}

// How long a stream that ended waits before it is opened again.
const REOPEN_MS = 500;

// The page's stream, opened at the first expect or claim and opened again
// whenever it ends while the page lives.
export function openTerminalStream(port: TerminalPort): TerminalStream {
  const router = createStreamRouter(batchedAck((sessionId, bytes) => port.ack(sessionId, bytes)));
  let started = false;
  let opened: () => void = () => {};
  const open = new Promise<void>((resolve) => (opened = resolve));
  // Promise reactions queued by a callback of the port run at the end of
  // the page's next task: one is queued, so they run at once.
  let ticking = false;
  const tick = () => {
    if (ticking) return;
    ticking = true;
    setTimeout(() => (ticking = false), 0);
  };
  const connect = () => {
    const feed = router.reader();
    port.open(
      (chunk) => {
        feed(chunk);
        tick();
      },
      () => {
        opened();
        tick();
      },
      (why) => {
        console.error('terminal stream:', why);
        opened(); // a stream that could not open holds no spawn back
        setTimeout(connect, REOPEN_MS);
      },
    );
  };
  const start = () => {
    if (started) return;
    started = true;
    connect();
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
    claim(sessionId, sink, options) {
      start();
      return router.stream.claim(sessionId, sink, options);
    },
    resume: (sessionId) => router.stream.resume(sessionId),
  };
}

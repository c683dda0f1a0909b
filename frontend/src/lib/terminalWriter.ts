// xterm.js keeps what it is given until its parser gets to it and throws
// away writes once too much is waiting ("write data discarded"). The writer
// hands it at most `limit` bytes it has not acknowledged and keeps the rest
// here, in order; each chunk's promise settles at xterm's callback for the
// write that carried it, which is what tells the core the output was
// delivered.
//
// Chunks arrive one event at a time, often dozens in a frame; each write
// costs xterm.js a parse and a refresh of its own, so what arrives within
// one frame goes out together, in writes of at most `slice` bytes: xterm.js
// gives the page back only between writes, so one write of megabytes held
// keys (Ctrl+C in a flood) and timers for seconds on a loaded machine. Each
// give-back costs a frame drawn: at 64 KiB xterm.js wrote `yes` at half the
// rate of 1 MiB.
export type WriteSink = (data: Uint8Array, written: () => void) => void;

// Runs `flush` once, soon (at the next frame in the page).
export type FrameScheduler = (flush: () => void) => void;

export interface TerminalWriter {
  write(data: Uint8Array): Promise<void>;
  // The terminal is gone: every waiting promise settles, later writes too.
  close(): void;
}

export const XTERM_IN_FLIGHT_LIMIT = 4 << 20;
export const XTERM_WRITE_SLICE = 1 << 20;

// A window that is not drawn (minimised, on another workspace) gets no
// frames; the timer keeps its terminals draining, or their programs would
// stop at the core's high-water mark.
const FRAME_FALLBACK_MS = 100;

export const nextFrame: FrameScheduler = (flush) => {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    if (frame !== null) cancelAnimationFrame(frame);
    flush();
  };
  const timer = setTimeout(once, FRAME_FALLBACK_MS);
  const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame(once) : null;
};

// For callers that want each chunk written as it comes.
export const immediately: FrameScheduler = (flush) => flush();

interface Chunk {
  data: Uint8Array;
  done: () => void;
}

// The bytes of `chunks` as one array (the one chunk itself when alone).
function joined(chunks: Chunk[]): Uint8Array {
  if (chunks.length === 1) return chunks[0].data;
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.data.length, 0));
  let at = 0;
  for (const c of chunks) {
    out.set(c.data, at);
    at += c.data.length;
  }
  return out;
}

export function createTerminalWriter(
  sink: WriteSink,
  limit = XTERM_IN_FLIGHT_LIMIT,
  schedule: FrameScheduler = nextFrame,
  slice = XTERM_WRITE_SLICE,
): TerminalWriter {
  let inFlight = 0;
  let closed = false;
  let scheduled = false;
  const waiting: Chunk[] = [];
  // Each write given to xterm and not yet called back: its chunks and size.
  const unacknowledged = new Set<{ chunks: Chunk[]; size: number }>();

  // One write per slice of the waiting chunks that fit; one chunk always
  // goes when nothing is in flight, however large.
  const send = (chunks: Chunk[], size: number) => {
    const write = { chunks, size };
    inFlight += size;
    unacknowledged.add(write);
    sink(joined(chunks), () => {
      if (!unacknowledged.delete(write)) return;
      inFlight -= size;
      for (const c of chunks) c.done();
      request();
    });
  };
  const flush = () => {
    scheduled = false;
    if (closed) return;
    let batch: Chunk[] = [];
    let size = 0;
    while (waiting.length > 0) {
      const next = waiting[0].data.length;
      if (inFlight + size > 0 && inFlight + size + next > limit) break;
      if (size > 0 && size + next > slice) {
        send(batch, size);
        batch = [];
        size = 0;
        continue;
      }
      batch.push(waiting.shift()!);
      size += next;
    }
    if (batch.length > 0) send(batch, size);
  };
  function request() {
    if (closed || scheduled || waiting.length === 0) return;
    scheduled = true;
    schedule(flush);
  }

  return {
    write(data) {
      if (closed) return Promise.resolve();
      return new Promise<void>((resolve) => {
        waiting.push({ data, done: resolve });
        request();
      });
    },
    close() {
      if (closed) return;
      closed = true;
      for (const write of unacknowledged) for (const c of write.chunks) c.done();
      for (const c of waiting.splice(0)) c.done();
      unacknowledged.clear();
      inFlight = 0;
    },
  };
}

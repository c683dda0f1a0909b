// xterm.js keeps what it is given until its parser gets to it and throws
// away writes once too much is waiting ("write data discarded"). The writer
// hands it at most `limit` bytes it has not acknowledged and keeps the rest
// here, in order; each chunk's promise settles at xterm's callback for that
// chunk, which is what tells the core the output was delivered.
export type WriteSink = (data: Uint8Array, written: () => void) => void;

export interface TerminalWriter {
  write(data: Uint8Array): Promise<void>;
  // The terminal is gone: every waiting promise settles, later writes too.
  close(): void;
}

export const XTERM_IN_FLIGHT_LIMIT = 4 << 20;

interface Chunk {
  data: Uint8Array;
  done: () => void;
}

export function createTerminalWriter(sink: WriteSink, limit = XTERM_IN_FLIGHT_LIMIT): TerminalWriter {
  let inFlight = 0;
  let closed = false;
  const waiting: Chunk[] = [];
  const unacknowledged = new Set<Chunk>();

  const finish = (chunk: Chunk) => {
    if (!unacknowledged.delete(chunk)) return;
    inFlight -= chunk.data.length;
    chunk.done();
    pump();
  };
  const give = (chunk: Chunk) => {
    inFlight += chunk.data.length;
    unacknowledged.add(chunk);
    sink(chunk.data, () => finish(chunk));
  };
  // One chunk always goes when nothing is in flight, however large.
  function pump() {
    while (!closed && waiting.length > 0 && (inFlight === 0 || inFlight + waiting[0].data.length <= limit)) {
      give(waiting.shift()!);
    }
  }

  return {
    write(data) {
      if (closed) return Promise.resolve();
      return new Promise<void>((resolve) => {
        waiting.push({ data, done: resolve });
        pump();
      });
    },
    close() {
      if (closed) return;
      closed = true;
      for (const chunk of [...unacknowledged, ...waiting.splice(0)]) chunk.done();
      unacknowledged.clear();
      inFlight = 0;
    },
  };
}

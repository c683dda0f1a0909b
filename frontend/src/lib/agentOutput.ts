// The raw output of one agent run, followed from before the run starts (its
// session id is the page's own choice) so none of it is lost, and handed to
// its terminal once that is drawn. Until then each chunk is held and left
// unacknowledged, so a flooding run waits for the page. It comes from the
// terminal stream where the page has one, else from "pty-output".
import type { Client } from './client';
import { decodeBase64 } from './terminalSession';

export interface RunOutput {
  // What came so far, then all that comes, goes to `write`, whose promise
  // says when a chunk is shown; the function returned stops that.
  attach(write: (bytes: Uint8Array) => unknown): () => void;
  // No more output is followed.
  stop(): void;
}

export function watchRunOutput(core: Pick<Client, 'listen' | 'stream'>, sessionId: string): RunOutput {
  let target: ((bytes: Uint8Array) => unknown) | null = null;
  const held: Array<{ bytes: Uint8Array; done: () => void }> = [];
  let stopped = false;
  const arrive = (bytes: Uint8Array): unknown => {
    if (stopped) return undefined;
    if (target) return target(bytes);
    return new Promise<void>((done) => held.push({ bytes, done }));
  };
  let stopFollowing: () => void;
  if (core.stream) {
    stopFollowing = core.stream.claim(sessionId, { output: arrive, end: () => {} });
  } else {
    let unlisten: (() => Promise<void>) | null = null;
    let gone = false;
    core
      .listen('pty-output', ({ payload }) =>
        payload.sessionId === sessionId ? arrive(decodeBase64(payload.data)) : undefined,
      )
      .then((off) => (gone ? void off() : (unlisten = off)), console.error);
    stopFollowing = () => {
      gone = true;
      void unlisten?.();
    };
  }
  const release = () => {
    for (const h of held.splice(0)) h.done();
  };
  return {
    attach(write) {
      target = write;
      for (const h of held.splice(0)) Promise.resolve(write(h.bytes)).then(h.done, h.done);
      return () => {
        if (target === write) target = null;
      };
    },
    stop() {
      if (stopped) return;
      stopped = true;
      target = null;
      stopFollowing();
      release();
    },
  };
}

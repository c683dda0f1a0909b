import { describe, expect, it, vi } from 'vitest';
import {
  ACK_BYTES,
  createStreamRouter,
  FRAME_BYTES,
  FRAME_END,
  FRAME_REPLAY,
  openTerminalStream,
  PIECE_BYTES,
  type TerminalPort,
} from '../src/lib/terminalStream';
import { frame } from './fixtures/frames';

const concat = (parts: Uint8Array[]) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
};

const everyByte = Uint8Array.from({ length: 256 }, (_, i) => i);
const exit = (sessionId: string, exitCode: number) =>
  frame(FRAME_END, sessionId, new TextEncoder().encode(JSON.stringify({ sessionId, exitCode })));

function setup() {
  const acks: Array<[string, number]> = [];
  const router = createStreamRouter((sessionId, bytes) => acks.push([sessionId, bytes]));
  const got = new Map<string, Uint8Array[]>();
  const ends: string[] = [];
  const sink = (id: string, hold?: Promise<void>) => ({
    output: (bytes: Uint8Array) => {
      got.set(id, [...(got.get(id) ?? []), bytes.slice()]); // its own until it returns
      return hold;
    },
    end: (e: { exitCode: number }) => ends.push(`${id}:${e.exitCode}:${concat(got.get(id) ?? []).length}`),
  });
  const acked = (id: string) => acks.filter(([s]) => s === id).reduce((n, [, b]) => n + b, 0);
  return { router, got, ends, sink, acked };
}

describe('terminal stream', () => {
  // A stream cut anywhere: at every offset, and byte by byte.
  it.each([1, 2, 5, 6, 7, 41, 256, 1000, 100000])(
    'frames cut into chunks of %i bytes arrive whole and in order, each session its own, the end after the last byte',
    async (size) => {
      const { router, got, ends, sink, acked } = setup();
      const utf8 = new TextEncoder().encode('é日本🙂'); // split across frames and chunks below
      const stream = concat([
        frame(FRAME_BYTES, 'a', everyByte),
        frame(FRAME_BYTES, 'b', utf8.subarray(0, 3)),
        frame(FRAME_BYTES, 'a', everyByte.slice().reverse()),
        frame(FRAME_BYTES, 'b', utf8.subarray(3)),
        exit('a', 3),
        frame(FRAME_BYTES, 'b', new Uint8Array(0)),
        exit('b', 0),
      ]);
      router.stream.claim('a', sink('a'));
      router.stream.claim('b', sink('b'));
      const feed = router.reader();
      for (let at = 0; at < stream.length; at += size) feed(stream.subarray(at, at + size));
      expect(concat(got.get('a')!)).toEqual(concat([everyByte, everyByte.slice().reverse()]));
      expect(new TextDecoder().decode(concat(got.get('b')!))).toBe('é日本🙂');
      expect(ends).toEqual(['a:3:512', `b:0:${utf8.length}`]);
      await Promise.resolve();
      await Promise.resolve();
      expect([acked('a'), acked('b')]).toEqual([512, utf8.length]);
    },
  );

  it("copies each session's bytes of a chunk out together, in pieces of at most PIECE_BYTES, before the chunk's buffer is read into again", () => {
    const { router, got, ends, sink } = setup();
    router.stream.claim('s', sink('s'));
    router.stream.claim('a', sink('a'));
    const big = Uint8Array.from({ length: PIECE_BYTES * 2 + 100 }, (_, i) => (i * 7) & 0xff);
    const chunk = concat([
      frame(FRAME_BYTES, 's', Uint8Array.of(1, 2)),
      frame(FRAME_BYTES, 'a', Uint8Array.of(9)),
      frame(FRAME_BYTES, 's', Uint8Array.of(3)),
      exit('a', 0),
      frame(FRAME_BYTES, 's', big),
    ]);
    const feed = router.reader();
    feed(chunk);
    chunk.fill(0xff); // the port's buffer, read into again
    expect(got.get('s')!.map((b) => b.length)).toEqual([PIECE_BYTES, PIECE_BYTES, 103]);
    expect(concat(got.get('s')!)).toEqual(concat([Uint8Array.of(1, 2, 3), big]));
    expect(got.get('a')).toEqual([Uint8Array.of(9)]);
    expect(ends).toEqual(['a:0:1']);
  });

  it('a sink that has not written its bytes holds their acknowledgement, and gets every byte meanwhile', async () => {
    const { router, got, sink, acked } = setup();
    let release: () => void = () => {};
    const hold = new Promise<void>((resolve) => (release = resolve));
    router.stream.claim('s', sink('s', hold));
    const feed = router.reader();
    for (let i = 0; i < 10; i++) feed(frame(FRAME_BYTES, 's', everyByte));
    await Promise.resolve();
    expect(acked('s')).toBe(0);
    expect(concat(got.get('s')!).length).toBe(2560);
    release();
    await hold;
    await Promise.resolve();
    expect(acked('s')).toBe(2560);
  });

  it("a sink's bytes stay as they were given until its promise settles, however much comes after", async () => {
    const acks: Array<[string, number]> = [];
    const router = createStreamRouter((sessionId, bytes) => acks.push([sessionId, bytes]));
    const kept: Uint8Array[] = [];
    let release: () => void = () => {};
    const hold = new Promise<void>((resolve) => (release = resolve));
    const output = (b: Uint8Array) => {
      kept.push(b);
      return hold;
    };
    router.stream.claim('held', { output, end: () => {} });
    router.stream.claim('quick', { output: () => undefined, end: () => {} });
    const feed = router.reader();
    const mark = (i: number) => new Uint8Array(1000).fill(i);
    for (let i = 0; i < 20; i++) feed(concat([frame(FRAME_BYTES, 'held', mark(i)), frame(FRAME_BYTES, 'quick', mark(200 + i))]));
    expect(kept.map((b) => b.every((x, _, all) => x === all[0]) && b[0])).toEqual(Array.from({ length: 20 }, (_, i) => i));
    release();
    await hold;
    await Promise.resolve();
    expect(acks.filter(([id]) => id === 'held').reduce((n, [, b]) => n + b, 0)).toBe(20000);
  });

  it('frames before the claim are kept while a claim is expected, then handed over first; with none expected they are dropped and acknowledged', async () => {
    const { router, got, ends, sink, acked } = setup();
    const feed = router.reader();
    const done = router.stream.expect();
    feed(frame(FRAME_BYTES, 'early', everyByte));
    feed(frame(FRAME_BYTES, 'other', everyByte));
    expect(acked('early')).toBe(0);
    router.stream.claim('early', sink('early'));
    feed(frame(FRAME_BYTES, 'early', Uint8Array.of(1, 2)));
    feed(exit('early', 0));
    expect(concat(got.get('early')!)).toEqual(concat([everyByte, Uint8Array.of(1, 2)]));
    expect(ends).toEqual(['early:0:258']);
    expect(acked('other')).toBe(0);
    done();
    expect(acked('other')).toBe(256);
    feed(frame(FRAME_BYTES, 'nobody', everyByte));
    expect(acked('nobody')).toBe(256);
    expect(got.has('other') || got.has('nobody')).toBe(false);
  });
});

describe('a replay awaited by a claim', () => {
  // Held before the claim, then live before the replay (both in it), the
  // replay, an end that came early, and what follows: cut at any size.
  it.each([1, 6, 7, 300, PIECE_BYTES + 3, 1 << 22])(
    'in chunks of %i bytes shows the replay once, then only what came after it, the end last, and owes nothing for the replay',
    async (size) => {
      const { router, got, ends, sink, acked } = setup();
      const done = router.stream.expect();
      const feed = router.reader();
      const older = Uint8Array.from({ length: 500 }, (_, i) => i & 0xff);
      // Over a piece where the chunks are not tiny (the test's sink copies per call).
      const replay = Uint8Array.from({ length: size < 300 ? 3000 : PIECE_BYTES * 2 + 17 }, (_, i) => (i * 13) & 0xff);
      const after = Uint8Array.of(7, 8, 9);
      const replays: number[] = [];
      feed(frame(FRAME_BYTES, 's', older.subarray(0, 200)));
      router.stream.claim('s', { ...sink('s'), replayed: () => replays.push(concat(got.get('s') ?? []).length) }, { awaitReplay: true });
      done();
      const stream = concat([
        frame(FRAME_BYTES, 's', older.subarray(200)),
        frame(FRAME_BYTES, 'other', everyByte),
        frame(FRAME_REPLAY, 's', replay),
        frame(FRAME_BYTES, 's', after),
        frame(FRAME_REPLAY, 's', everyByte), // not awaited: shown nowhere
        exit('s', 0),
      ]);
      for (let at = 0; at < stream.length; at += size) feed(stream.subarray(at, at + size));
      expect(concat(got.get('s')!)).toEqual(concat([replay, after]));
      expect(replays).toEqual([replay.length]);
      expect(ends).toEqual([`s:0:${replay.length + after.length}`]);
      await Promise.resolve();
      await Promise.resolve();
      expect(acked('s')).toBe(older.length + after.length);
    },
  );

  it('an end before the replay waits for it; a replay that will not come lets the bytes pass again', () => {
    const { router, got, ends, sink } = setup();
    const feed = router.reader();
    router.stream.claim('a', sink('a'), { awaitReplay: true });
    router.stream.claim('b', sink('b'), { awaitReplay: true });
    feed(concat([frame(FRAME_BYTES, 'a', everyByte), exit('a', 1), frame(FRAME_BYTES, 'b', everyByte)]));
    expect(ends).toEqual([]);
    feed(frame(FRAME_REPLAY, 'a', new Uint8Array(0)));
    expect(ends).toEqual(['a:1:0']);
    router.stream.resume('b');
    feed(frame(FRAME_BYTES, 'b', Uint8Array.of(5)));
    expect(got.get('b')).toEqual([Uint8Array.of(5)]);
  });
});

describe('a terminal session over the stream', () => {
  it('takes what came before its spawn was answered, in order, the end last, and listens to no output event', async () => {
    const { createClient } = await import('../src/lib/client');
    const { openTerminalSession } = await import('../src/lib/terminalSession');
    const { FakeBridge, settle } = await import('./fixtures/fakeBridge');
    const bridge = new FakeBridge({ 'plugin:event|listen': null, pty_kill: null });
    const { router } = setup();
    const seen: string[] = [];
    const session = openTerminalSession(
      { ...createClient(bridge), stream: router.stream },
      { command: 'pty_spawn', args: { workstreamId: 'w', worktreePath: '/' } },
      {
        output: (bytes) => void seen.push(new TextDecoder().decode(bytes)),
        exit: (code) => seen.push(`exit ${code}`),
        error: (e) => seen.push(`error ${String(e)}`),
      },
    );
    await settle();
    const feed = router.reader();
    feed(frame(FRAME_BYTES, 's1', new TextEncoder().encode('early ')));
    bridge.last('pty_spawn').answer('s1');
    await settle();
    feed(frame(FRAME_BYTES, 's1', new TextEncoder().encode('later')));
    feed(exit('s1', 0));
    expect(seen).toEqual(['early ', 'later', 'exit 0']);
    expect(bridge.calls().some(([cmd]) => cmd === 'plugin:event|listen')).toBe(false);
    session.dispose();
  });
});

// The page's process as the stream sees it: each open is answered by the
// test, which then feeds chunks or ends it.
class FakePort implements TerminalPort {
  opens: Array<{ chunk: (c: Uint8Array) => void; open: () => void; end: (why: string) => void }> = [];
  acks: Array<[string, number]> = [];
  open(chunk: (c: Uint8Array) => void, open: () => void, end: (why: string) => void) {
    this.opens.push({ chunk, open, end });
  }
  ack(sessionId: string, bytes: number) {
    this.acks.push([sessionId, bytes]);
  }
  get last() {
    return this.opens[this.opens.length - 1];
  }
}

describe('the stream over the page process port', () => {
  it('is ready once the port opens, acknowledges in steps, and opens again after an end, each opening reading from a frame start', async () => {
    vi.useFakeTimers();
    try {
      vi.spyOn(console, 'error').mockImplementation(() => {});
      const port = new FakePort();
      const stream = openTerminalStream(port);
      let ready = false;
      void stream.ready().then(() => (ready = true));
      expect(port.opens.length).toBe(1);
      await Promise.resolve();
      expect(ready).toBe(false);
      port.last.open();
      await Promise.resolve();
      expect(ready).toBe(true);

      const got: number[] = [];
      stream.claim('s', { output: (b) => void got.push(b.length), end: () => {} });
      // Part of a frame (its first two bytes reach the sink), then the stream
      // ends: the next opening starts at a frame's start.
      const whole = frame(FRAME_BYTES, 's', new Uint8Array(ACK_BYTES));
      port.last.chunk(whole);
      port.last.chunk(frame(FRAME_BYTES, 's', new Uint8Array(10)).subarray(0, 9));
      expect(port.acks).toEqual([['s', ACK_BYTES]]);
      port.last.end('closed');
      expect(port.opens.length).toBe(1);
      vi.advanceTimersByTime(500);
      expect(port.opens.length).toBe(2);
      port.last.open();
      port.last.chunk(frame(FRAME_BYTES, 's', Uint8Array.of(1, 2, 3)));
      expect(got).toEqual([ACK_BYTES, 2, 3]);
      // Below the step an acknowledgement waits a moment, then goes.
      expect(port.acks).toEqual([['s', ACK_BYTES], ['s', 2]]);
      vi.advanceTimersByTime(20);
      expect(port.acks).toEqual([['s', ACK_BYTES], ['s', 2], ['s', 3]]);
    } finally {
      vi.useRealTimers();
      vi.restoreAllMocks();
    }
  });
});

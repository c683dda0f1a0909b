import { describe, expect, it } from 'vitest';
import { createStreamRouter, FRAME_BYTES, FRAME_END } from '../src/lib/terminalStream';

// A frame as the core writes it.
function frame(kind: number, sessionId: string, payload: Uint8Array): Uint8Array {
  const id = new TextEncoder().encode(sessionId);
  const out = new Uint8Array(6 + id.length + payload.length);
  out[0] = kind;
  out[1] = id.length;
  new DataView(out.buffer).setUint32(2, payload.length, true);
  out.set(id, 6);
  out.set(payload, 6 + id.length);
  return out;
}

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
      got.set(id, [...(got.get(id) ?? []), bytes]);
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

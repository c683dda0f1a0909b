import { describe, expect, it } from 'vitest';
import { createTerminalWriter, immediately } from '../src/lib/terminalWriter';

// A terminal that acknowledges only when the test says so.
function fakeTerminal() {
  const given: Array<{ size: number; ack: () => void }> = [];
  const sink = (data: Uint8Array, written: () => void) => given.push({ size: data.length, ack: written });
  const inFlight = (acked: number) => given.slice(acked).reduce((n, g) => n + g.size, 0);
  return { given, sink, inFlight };
}

const bytes = (n: number) => new Uint8Array(n);

describe('terminal writer', () => {
  // xterm.js threw "write data discarded" on up to a quarter of the chunks of
  // a 64 MB stream and the end never appeared: the page wrote without
  // waiting for its callbacks.
  it('discarded writes: gives xterm no more than its limit unacknowledged, in order, and settles each chunk at its callback', async () => {
    const term = fakeTerminal();
    const writer = createTerminalWriter(term.sink, 10, immediately);
    const settled: number[] = [];
    const sizes = [4, 4, 4, 20, 1];
    sizes.forEach((n, i) => void writer.write(bytes(n)).then(() => settled.push(i)));

    expect(term.given.map((g) => g.size)).toEqual([4, 4]); // a third would pass 10
    let acked = 0;
    while (acked < term.given.length) {
      expect(term.inFlight(acked)).toBeLessThanOrEqual(20); // one oversized chunk goes alone
      term.given[acked++].ack();
      await Promise.resolve();
    }
    await Promise.resolve();
    expect(term.given.map((g) => g.size)).toEqual(sizes);
    expect(settled).toEqual([0, 1, 2, 3, 4]);
  });

  it('a closed writer settles what waits and writes nothing more', async () => {
    const term = fakeTerminal();
    const writer = createTerminalWriter(term.sink, 4, immediately);
    const done = [writer.write(bytes(4)), writer.write(bytes(4))];
    writer.close();
    await expect(Promise.all(done)).resolves.toEqual([undefined, undefined]);
    await writer.write(bytes(1));
    expect(term.given).toHaveLength(1);
    term.given[0].ack(); // a late callback changes nothing
  });

  describe('animation-frame batches', () => {
    // Frames that run only when the test turns them.
    function frames() {
      const queued: Array<() => void> = [];
      const schedule = (flush: () => void) => void queued.push(flush);
      const turn = () => queued.splice(0).forEach((f) => f());
      return { schedule, turn, pending: () => queued.length };
    }
    const text = (data: Uint8Array) => new TextDecoder().decode(data);

    // Each case: chunks (as text) that arrive within the first frame, the
    // in-flight limit, and the writes xterm must get frame after frame when
    // every write is acknowledged before the next frame.
    const cases: Array<{ name: string; chunks: string[]; limit: number; writes: string[] }> = [
      { name: 'many small chunks in one frame make one write', chunks: ['a', 'b', 'c', 'd', 'e'], limit: 100, writes: ['abcde'] },
      { name: 'a batch stops at the limit, the rest goes next frame', chunks: ['aaaa', 'bbbb', 'cccc'], limit: 8, writes: ['aaaabbbb', 'cccc'] },
      { name: 'an oversized chunk goes alone', chunks: ['ab', 'cdefghijkl', 'm'], limit: 4, writes: ['ab', 'cdefghijkl', 'm'] },
      { name: 'one chunk is written as it is', chunks: ['only'], limit: 100, writes: ['only'] },
    ];
    it.each(cases)('$name', async ({ chunks, limit, writes }) => {
      const f = frames();
      const given: Array<{ data: string; ack: () => void }> = [];
      const writer = createTerminalWriter((data, ack) => given.push({ data: text(data), ack }), limit, f.schedule);
      const settled: number[] = [];
      chunks.forEach((c, i) => void writer.write(new TextEncoder().encode(c)).then(() => settled.push(i)));
      expect(given).toEqual([]); // nothing before the frame
      expect(f.pending()).toBe(1); // one frame asked for, however many chunks
      // How many chunks the first `n` writes carried.
      const carriedBy = (n: number) => {
        const length = writes.slice(0, n).join('').length;
        let count = 0;
        for (let sum = 0; count < chunks.length && sum + chunks[count].length <= length; count++) sum += chunks[count].length;
        return count;
      };
      for (let w = 0; w < writes.length; w++) {
        f.turn();
        expect(given.map((g) => g.data)).toEqual(writes.slice(0, w + 1));
        await Promise.resolve();
        expect(settled.length).toBe(carriedBy(w)); // this write's chunks wait for its callback
        given[w].ack();
        await Promise.resolve();
        expect(settled.length).toBe(carriedBy(w + 1));
      }
      expect(settled).toEqual(chunks.map((_, i) => i));
      expect(f.pending()).toBe(0);
    });

    // Ctrl+C in a flood reached the shell seconds late on a loaded machine:
    // a frame's megabytes went to xterm.js as one write, and xterm.js gives
    // the page back (keys, timers) only between writes.
    it('held keys: a frame is cut into writes of at most a slice, all in that frame, each settled at its own callback', async () => {
      const f = frames();
      const given: Array<{ data: string; ack: () => void }> = [];
      const writer = createTerminalWriter((data, ack) => given.push({ data: text(data), ack }), 100, f.schedule, 4);
      const settled: string[] = [];
      for (const c of ['ab', 'cd', 'e', 'fghijk', 'l']) void writer.write(new TextEncoder().encode(c)).then(() => settled.push(c));
      f.turn();
      expect(given.map((g) => g.data)).toEqual(['abcd', 'e', 'fghijk', 'l']); // an oversized chunk alone
      expect(f.pending()).toBe(0);
      given[1].ack();
      await Promise.resolve();
      expect(settled).toEqual(['e']);
      given[0].ack();
      given[2].ack();
      given[3].ack();
      await Promise.resolve();
      expect(settled.sort()).toEqual(['ab', 'cd', 'e', 'fghijk', 'l']);
    });

    it('a chunk that arrives while a write is unacknowledged waits for a later frame', async () => {
      const f = frames();
      const given: Array<{ data: string; ack: () => void }> = [];
      const writer = createTerminalWriter((data, ack) => given.push({ data: text(data), ack }), 2, f.schedule);
      const settled: string[] = [];
      const put = (c: string) => void writer.write(new TextEncoder().encode(c)).then(() => settled.push(c));
      put('ab');
      f.turn();
      put('c');
      put('d');
      f.turn(); // 'ab' still in flight and full: nothing more goes
      expect(given.map((g) => g.data)).toEqual(['ab']);
      given[0].ack();
      await Promise.resolve();
      expect(settled).toEqual(['ab']);
      f.turn();
      expect(given.map((g) => g.data)).toEqual(['ab', 'cd']);
      await Promise.resolve();
      expect(settled).toEqual(['ab']);
      given[1].ack();
      await Promise.resolve();
      expect(settled).toEqual(['ab', 'c', 'd']);
    });

    it('a close in the middle of a batch settles every promise, given or waiting, and a late callback changes nothing', async () => {
      const f = frames();
      const given: Array<{ data: string; ack: () => void }> = [];
      const writer = createTerminalWriter((data, ack) => given.push({ data: text(data), ack }), 4, f.schedule);
      const all = ['ab', 'cd', 'ef', 'gh'].map((c) => writer.write(new TextEncoder().encode(c)));
      f.turn(); // 'abcd' in flight, 'ef' and 'gh' wait
      expect(given.map((g) => g.data)).toEqual(['abcd']);
      writer.close();
      await expect(Promise.all(all)).resolves.toEqual([undefined, undefined, undefined, undefined]);
      given[0].ack();
      f.turn();
      await writer.write(new TextEncoder().encode('late'));
      f.turn();
      expect(given.map((g) => g.data)).toEqual(['abcd']);
    });

    it('a frame that runs after close writes nothing', async () => {
      const f = frames();
      const given: string[] = [];
      const writer = createTerminalWriter((data) => given.push(text(data)), 100, f.schedule);
      const p = writer.write(new TextEncoder().encode('x'));
      writer.close();
      f.turn();
      await expect(p).resolves.toBeUndefined();
      expect(given).toEqual([]);
    });
  });
});

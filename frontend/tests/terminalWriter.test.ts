import { describe, expect, it } from 'vitest';
import { createTerminalWriter } from '../src/lib/terminalWriter';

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
    const writer = createTerminalWriter(term.sink, 10);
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
    const writer = createTerminalWriter(term.sink, 4);
    const done = [writer.write(bytes(4)), writer.write(bytes(4))];
    writer.close();
    await expect(Promise.all(done)).resolves.toEqual([undefined, undefined]);
    await writer.write(bytes(1));
    expect(term.given).toHaveLength(1);
    term.given[0].ack(); // a late callback changes nothing
  });
});

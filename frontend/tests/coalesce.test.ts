import { describe, expect, it } from 'vitest';
import { coalesce } from '../src/lib/coalesce';

function gate() {
  const opened: Array<() => void> = [];
  let runs = 0;
  const run = () => {
    runs++;
    return new Promise<void>((resolve) => opened.push(resolve));
  };
  return { run, opened, runs: () => runs };
}

describe('coalesced readings', () => {
  it('asks during a run become exactly one more run after it', async () => {
    const g = gate();
    const read = coalesce(g.run);
    const first = read();
    const asks = [read(), read(), read()];
    expect(g.runs()).toBe(1);
    g.opened[0]();
    await first;
    await Promise.resolve();
    await Promise.resolve();
    expect(g.runs()).toBe(2);
    g.opened[1]();
    await Promise.all(asks);
    expect(g.runs()).toBe(2);
  });

  it('an ask after the runs ended starts a new run at once', async () => {
    const g = gate();
    const read = coalesce(g.run);
    const first = read();
    g.opened[0]();
    await first;
    void read();
    expect(g.runs()).toBe(2);
  });

  it('a failed run still lets the queued one run', async () => {
    let runs = 0;
    const read = coalesce(async () => {
      runs++;
      if (runs === 1) throw new Error('git failed');
    });
    const first = read();
    const second = read();
    await expect(first).rejects.toThrow('git failed');
    await second;
    expect(runs).toBe(2);
  });
});

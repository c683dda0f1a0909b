import { describe, expect, it } from 'vitest';
import { dispatchBatch, MAX_MESSAGE_BYTES, postThrough } from '../src/lib/bridge';
import { MAX_NESTING, uncarriable } from '../src/lib/carry';

const nested = (depth: number) => {
  let v: unknown = 1;
  for (let i = 0; i < depth; i++) v = { v };
  return v;
};

describe('event batches', () => {
  // Each event went through a WebKit call of its own; the batch is one call
  // that settles only once the listeners' promises have.
  it('one call per batch: every event goes to the sink in order, and the call settles after the listeners', async () => {
    const seen: Array<[string, unknown]> = [];
    let finish = () => {};
    const writing = new Promise<void>((resolve) => (finish = resolve));
    const result = dispatchBatch('[["a",{"n":1}],["b",null],["a",[2]]]', (name, payload) => {
      seen.push([name, payload]);
      return name === 'b' ? writing : undefined;
    });
    expect(seen).toEqual([['a', { n: 1 }], ['b', null], ['a', [2]]]);
    let settled = false;
    void result?.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    finish();
    await expect(result).resolves.toBeNull();
  });

  it('a listener that throws or rejects neither stops the batch nor fails it; nothing to wait for answers null', async () => {
    const seen: string[] = [];
    const result = dispatchBatch('[["x",1],["y",2]]', (name) => {
      seen.push(name);
      if (name === 'x') throw new Error('listener');
      return Promise.reject(new Error('write'));
    });
    expect(seen).toEqual(['x', 'y']);
    await expect(result).resolves.toBeNull();
    expect(dispatchBatch('[["x",1]]', () => undefined)).toBeNull();
    expect(dispatchBatch('not json', () => undefined)).toBeNull();
  });
});

describe('post', () => {
  // A function never settled its post, a BigInt lost its key, undefined in
  // an array came out as something else, and JSON nested 30,000 deep killed
  // the web process inside WebKit's serialisation.
  it.each([
    ['a function', { cb: () => 1 }, 'a function at args.cb cannot be sent'],
    ['a BigInt', { n: 1n }, 'a BigInt at args.n cannot be sent'],
    ['a symbol', { s: Symbol('x') }, 'a symbol at args.s cannot be sent'],
    ['undefined in an array', { list: [1, undefined] }, 'undefined at args.list[1] cannot be sent'],
    ['NaN', { x: [NaN] }, 'the number NaN at args.x[0] cannot be sent'],
    ['a Map', { m: new Map() }, 'an object of class Map at args.m cannot be sent'],
    ['deep nesting', { deep: nested(30000) }, `nesting deeper than ${MAX_NESTING} levels at args.deep${'.v'.repeat(MAX_NESTING - 1)} cannot be sent`],
  ])('uncarriable arguments: %s is refused with a clear error and never posted', async (_, args, why) => {
    const posted: unknown[] = [];
    const handler = { postMessage: async (m: unknown) => (posted.push(m), { ok: true as const, value: null }) };
    await expect(postThrough(handler, 'pty_write', args)).rejects.toBe(`IPC call pty_write refused: ${why}`);
    expect(posted).toEqual([]);
  });

  it('a post larger than the core takes is refused before it is posted', async () => {
    const posted: unknown[] = [];
    const handler = { postMessage: async (m: unknown) => (posted.push(m), { ok: true as const, value: null }) };
    await expect(postThrough(handler, 'write_text_file', { data: 'x'.repeat(MAX_MESSAGE_BYTES) })).rejects.toBe(
      `IPC call write_text_file refused: its arguments are larger than ${MAX_MESSAGE_BYTES} bytes`,
    );
    expect(posted).toEqual([]);
  });

  it('a cycle is refused, the same object twice is not; undefined members are left out as JSON leaves them', async () => {
    const cyclic: Record<string, unknown> = { a: 1 };
    cyclic.self = { back: cyclic };
    expect(uncarriable(cyclic)).toBe('a cycle at args.self.back cannot be sent');
    const shared = { x: 1 };
    expect(uncarriable({ a: shared, b: [shared, shared], c: undefined, d: null, e: 'text', f: -0.5 })).toBeNull();
    expect(uncarriable(nested(MAX_NESTING))).toBeNull();
    expect(uncarriable(nested(MAX_NESTING + 1))).not.toBeNull();

    const posted: unknown[] = [];
    const handler = { postMessage: async (m: unknown) => (posted.push(m), { ok: true as const, value: 7 }) };
    await expect(postThrough(handler, 'c', { a: shared })).resolves.toBe(7);
    expect(posted).toEqual([JSON.stringify({ cmd: 'c', args: { a: shared } })]);
    await expect(postThrough(undefined, 'c', {})).rejects.toBe('IPC bridge is not available');
  });
});

import { describe, expect, it } from 'vitest';
import { dispatchBatch, MAX_MESSAGE_BYTES, postThrough, readReply, windowBridge } from '../src/lib/bridge';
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

// As WebKit carries a reply: its text is the message of the post's rejection.
const replying = (text: string, posted: unknown[] = []) => ({
  postMessage: async (m: unknown) => {
    posted.push(m);
    throw new Error(text);
  },
});

describe('replies', () => {
  // Replies reached the page as values WebKit had carried over, with an
  // object's keys in another order than the core wrote them.
  it('a reply is the core\'s text, parsed in the page: keys stay in the order written', async () => {
    const text = '{"ok":true,"value":{"zeta":1,"alpha":{"y":2,"b":3},"mid":[{"k2":0,"k1":1}]}}';
    const value = (await postThrough(replying(text), 'c', {})) as Record<string, unknown>;
    expect(Object.keys(value)).toEqual(['zeta', 'alpha', 'mid']);
    expect(Object.keys(value.alpha as object)).toEqual(['y', 'b']);
    expect(Object.keys((value.mid as object[])[0])).toEqual(['k2', 'k1']);
  });

  it.each([
    ['an answer', '{"ok":true,"value":null}', { ok: true, value: null }],
    ['a failure', '{"ok":false,"error":"Command x not found"}', { ok: false, error: 'Command x not found' }],
    ['text resolved instead of rejected', '{"ok":true,"value":[1]}', { ok: true, value: [1] }],
    ['WebKit\'s own failure', 'the message handler went away', null],
    ['a failure without its text', '{"ok":false}', null],
    ['cut short', '{"ok":true,"value":', null],
  ])('reading %s', (name, text, reply) => {
    const carried = name.startsWith('text resolved') ? text : new Error(text);
    expect(readReply(carried)).toEqual(reply);
  });

  it('the call resolves to the value, rejects with the core\'s error, and with "invalid IPC reply" for anything else', async () => {
    await expect(postThrough(replying('{"ok":true,"value":"0.1.9"}'), 'plugin:app|version', {})).resolves.toBe('0.1.9');
    await expect(postThrough(replying('{"ok":false,"error":"Command x not found"}'), 'x', {})).rejects.toBe(
      'Command x not found',
    );
    await expect(postThrough(replying('TypeError: gone'), 'x', {})).rejects.toBe('invalid IPC reply');
    const malformed = { postMessage: async () => ({ ok: 'yes', value: 1 }) };
    await expect(postThrough(malformed, 'x', {})).rejects.toBe('invalid IPC reply');
  });

  // The page's process puts a reply sent in pieces together and resolves
  // with it; an Error is never taken for one.
  it('a reply put together from pieces is taken as it is', async () => {
    const assembled = { postMessage: async () => ({ ok: true, value: ['a', 'b'] }) };
    await expect(postThrough(assembled, 'list_project_files', {})).resolves.toEqual(['a', 'b']);
    const failed = { postMessage: async () => ({ ok: false, error: 'the reply could not be put together' }) };
    await expect(postThrough(failed, 'x', {})).rejects.toBe('the reply could not be put together');
    expect(readReply(Object.assign(new Error('x'), { ok: true, value: 1 }))).toBeNull();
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
    const handler = replying('{"ok":true,"value":null}', posted);
    await expect(postThrough(handler, 'pty_write', args)).rejects.toBe(`IPC call pty_write refused: ${why}`);
    expect(posted).toEqual([]);
  });

  it('a post larger than the core takes is refused before it is posted', async () => {
    const posted: unknown[] = [];
    const handler = replying('{"ok":true,"value":null}', posted);
    await expect(postThrough(handler, 'write_text_file', { data: 'x'.repeat(MAX_MESSAGE_BYTES) })).rejects.toBe(
      `IPC call write_text_file refused: its arguments are larger than ${MAX_MESSAGE_BYTES} bytes`,
    );
    expect(posted).toEqual([]);
  }, 60_000); // a 64 MB argument: answers, not how fast

  it('a cycle is refused, the same object twice is not; undefined members are left out as JSON leaves them', async () => {
    const cyclic: Record<string, unknown> = { a: 1 };
    cyclic.self = { back: cyclic };
    expect(uncarriable(cyclic)).toBe('a cycle at args.self.back cannot be sent');
    const shared = { x: 1 };
    expect(uncarriable({ a: shared, b: [shared, shared], c: undefined, d: null, e: 'text', f: -0.5 })).toBeNull();
    expect(uncarriable(nested(MAX_NESTING))).toBeNull();
    expect(uncarriable(nested(MAX_NESTING + 1))).not.toBeNull();

    const posted: unknown[] = [];
    const handler = replying('{"ok":true,"value":7}', posted);
    await expect(postThrough(handler, 'c', { a: shared })).resolves.toBe(7);
    expect(posted).toEqual([JSON.stringify({ cmd: 'c', args: { a: shared } })]);
    await expect(postThrough(undefined, 'c', {})).rejects.toBe('IPC bridge is not available');
  });
});

describe('the way in', () => {
  type Fake = { webkit?: unknown; __vantorelBridge?: unknown };
  it("the page process's bridge is taken before the script message handler, whose replies come as rejections", async () => {
    const g = globalThis as unknown as { window?: unknown };
    g.window = globalThis;
    const w = globalThis as unknown as Fake;
    const seen: string[] = [];
    w.webkit = {
      messageHandlers: {
        vantorel: {
          postMessage: (text: string) => {
            seen.push('handler ' + text);
            return Promise.reject(new Error('{"ok":true,"value":1}'));
          },
        },
      },
    };
    try {
      await expect(windowBridge.post('a', {})).resolves.toBe(1);
      w.__vantorelBridge = {
        postMessage: (text: string) => {
          seen.push('bridge ' + text);
          return Promise.resolve('{"ok":false,"error":"refused"}');
        },
      };
      await expect(windowBridge.post('b', { n: 2 })).rejects.toBe('refused');
      expect(seen).toEqual(['handler {"cmd":"a","args":{}}', 'bridge {"cmd":"b","args":{"n":2}}']);
    } finally {
      delete w.webkit;
      delete w.__vantorelBridge;
      delete g.window;
    }
  });
});

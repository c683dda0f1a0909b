import { describe, expect, it } from 'vitest';
import { watchRunOutput } from '../src/lib/agentOutput';
import { createClient } from '../src/lib/client';
import { createStreamRouter, FRAME_BYTES } from '../src/lib/terminalStream';
import { FakeBridge, settle } from './fixtures/fakeBridge';
import { frame as frameOf } from './fixtures/frames';

const frame = (sessionId: string, text: string) => frameOf(FRAME_BYTES, sessionId, new TextEncoder().encode(text));

const text = (b: Uint8Array) => new TextDecoder().decode(b);

describe("an agent run's raw output", () => {
  it('from the stream: what comes before its terminal is drawn waits unacknowledged, then comes first, in order', async () => {
    const acks: Array<[string, number]> = [];
    const router = createStreamRouter((sessionId, bytes) => acks.push([sessionId, bytes]));
    const bridge = new FakeBridge();
    const output = watchRunOutput({ ...createClient(bridge), stream: router.stream }, 'run');
    const feed = router.reader();
    feed(frame('run', 'one '));
    feed(frame('other', 'not ours'));
    feed(frame('run', 'two '));
    await settle();
    expect(acks.filter(([id]) => id === 'run')).toEqual([]);
    const shown: string[] = [];
    let write: () => void = () => {};
    output.attach((b) => {
      shown.push(text(b));
      return new Promise<void>((resolve) => (write = resolve));
    });
    feed(frame('run', 'three'));
    expect(shown).toEqual(['one ', 'two ', 'three']);
    await settle();
    expect(acks.filter(([id]) => id === 'run')).toEqual([]);
    write();
    await settle();
    // The batched acknowledgement goes shortly after.
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(acks.filter(([id]) => id === 'run').reduce((n, [, b]) => n + b, 0)).toBeGreaterThan(0);
    expect(bridge.calls().some(([cmd]) => cmd === 'plugin:event|listen')).toBe(false);
    output.stop();
    feed(frame('run', 'late'));
    expect(shown).toEqual(['one ', 'two ', 'three']);
  });

  it('without a stream: "pty-output" is listened to from the start and only its own session kept', async () => {
    const bridge = new FakeBridge({ 'plugin:event|listen': null, 'plugin:event|unlisten': null });
    const output = watchRunOutput(createClient(bridge), 'run');
    await settle();
    expect(bridge.calls().filter(([cmd]) => cmd === 'plugin:event|listen').map(([, a]) => a.event)).toEqual(['pty-output']);
    const b64 = (s: string) => btoa(s);
    bridge.emit('pty-output', { sessionId: 'run', data: b64('early ') });
    bridge.emit('pty-output', { sessionId: 'other', data: b64('x') });
    const shown: string[] = [];
    output.attach((b) => void shown.push(text(b)));
    bridge.emit('pty-output', { sessionId: 'run', data: b64('later') });
    await settle();
    expect(shown).toEqual(['early ', 'later']);
    output.stop();
    await settle();
    expect(bridge.calls().some(([cmd]) => cmd === 'plugin:event|unlisten')).toBe(true);
  });
});

import { describe, expect, it } from 'vitest';
import type { EventHandler } from '../src/lib/commands';
import { createClient } from '../src/lib/client';
import { FakeBridge, settle } from './fixtures/fakeBridge';

const registrations = (bridge: FakeBridge) =>
  bridge.calls().filter(([cmd]) => cmd === 'plugin:event|listen' || cmd === 'plugin:event|unlisten');

describe('event listeners', () => {
  // Two listeners of one name: by two functions, or by one function twice.
  it.each([
    ['two functions', false],
    ['one function twice', true],
  ])('registers a name once with the core and drops it after its last listener (%s)', async (_, same) => {
    const bridge = new FakeBridge({ 'plugin:event|unlisten': null });
    const { untyped } = createClient(bridge);
    let deliveries = 0;
    const a: EventHandler<unknown> = () => deliveries++;
    const b: EventHandler<unknown> = same ? a : () => deliveries++;

    let bReady = false;
    const offA = untyped.listen('x', a);
    const offB = untyped.listen('x', b).then((off) => ((bReady = true), off));
    await settle();
    // The second listener waits for the core's answer to the one listen.
    expect(registrations(bridge)).toEqual([['plugin:event|listen', { event: 'x' }]]);
    expect(bReady).toBe(false);
    bridge.last('plugin:event|listen').answer(null);
    const [unlistenA, unlistenB] = await Promise.all([offA, offB]);

    const count = (payload: unknown) => {
      deliveries = 0;
      bridge.emit('x', payload);
      return deliveries;
    };
    expect(count(1)).toBe(2);

    await unlistenA();
    await unlistenA(); // a second call must not take the other listener's place
    expect(registrations(bridge)).toHaveLength(1);
    expect(count(2)).toBe(1);

    await unlistenB();
    expect(registrations(bridge)).toEqual([
      ['plugin:event|listen', { event: 'x' }],
      ['plugin:event|unlisten', { event: 'x' }],
    ]);
    expect(count(3)).toBe(0);

    // A later listener registers the name again.
    void untyped.listen('x', a);
    await settle();
    expect(registrations(bridge).map(([cmd]) => cmd)).toEqual([
      'plugin:event|listen',
      'plugin:event|unlisten',
      'plugin:event|listen',
    ]);
  });

  it('rejects every listener waiting on a refused listen, and asks the core again next time', async () => {
    const bridge = new FakeBridge();
    const { untyped } = createClient(bridge);
    let deliveries = 0;
    const first = untyped.listen('x', () => deliveries++);
    const second = untyped.listen('x', () => deliveries++);
    await settle();
    bridge.last('plugin:event|listen').refuse('Command plugin:event|listen not allowed by ACL');
    await expect(first).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    await expect(second).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    bridge.emit('x', null);
    expect(deliveries).toBe(0);

    const third = untyped.listen('x', () => deliveries++);
    await settle();
    bridge.last('plugin:event|listen').answer(null);
    await third;
    bridge.emit('x', null);
    expect(deliveries).toBe(1);
    expect(registrations(bridge)).toHaveLength(2);
  });
});

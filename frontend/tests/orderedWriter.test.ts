import { describe, expect, it } from 'vitest';
import { orderedWriter } from '../src/lib/orderedWriter';
import { settle } from './fixtures/fakeBridge';

// A send whose answers the test gives, one call at a time.
function recordingSend() {
  const sent: string[] = [];
  const answers: Array<{ ok: () => void; fail: (e: unknown) => void }> = [];
  const send = (data: string) =>
    new Promise<void>((ok, fail) => {
      sent.push(data);
      answers.push({ ok, fail });
    });
  return { sent, answers, send };
}

describe('orderedWriter', () => {
  it('keystrokes reach the shell out of order', async () => {
    const { sent, answers, send } = recordingSend();
    const write = orderedWriter(send, (e) => expect.fail(String(e)));

    write('ec');
    write('h');
    write('o');
    await settle();
    // The first write is unanswered: what follows waits, in typed order.
    expect(sent).toEqual(['ec']);

    answers[0].ok();
    await settle();
    expect(sent).toEqual(['ec', 'ho']);

    answers[1].ok();
    await settle();
    expect(sent.join('')).toBe('echo');
    expect(sent).toHaveLength(2);
  });

  it('reports a failed write and still sends what was typed after it', async () => {
    const { sent, answers, send } = recordingSend();
    const errors: unknown[] = [];
    const write = orderedWriter(send, (e) => errors.push(e));

    write('a');
    write('b');
    answers[0].fail('PTY session not found: s1');
    await settle();
    expect(errors).toEqual(['PTY session not found: s1']);
    expect(sent).toEqual(['a', 'b']);

    // Idle again: the next write goes out at once, without waiting.
    answers[1].ok();
    await settle();
    write('c');
    expect(sent).toEqual(['a', 'b', 'c']);
  });
});

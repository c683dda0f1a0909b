// The one place that touches the native bridge of the window layer.
//
// Calls: the page posts the JSON text of {cmd, args} through its process
// (`__vantorelBridge`, or the "vantorel" script message handler where that
// is missing), and the post's promise carries back the JSON text of
// {ok: true, value} or {ok: false, error}, which the page parses here: the
// value keeps the key order the core wrote, and the window's main thread
// makes no JavaScript value for it. A large reply comes in pieces, each
// parsed in its own turn of the page's loop, and arrives put together. The
// script message handler hands the text over as the message of the
// promise's rejection, the one reply it carries as plain text; the text
// itself tells an answer from a failure. Every call is answered once. Arguments that are not plain JSON data are refused before
// they are posted.
//
// Events: the native side calls window.__vantorelEvents(batchJsonText) with
// the events of one turn of its loop, [[name, payload], ...], passed as data
// (never script text). Each event still goes to its listeners on its own, in
// order. The call returns a promise that settles once every listener's own
// promise has: the core counts a terminal's output as delivered only then,
// and holds the terminal back while too much of it is undelivered. A page
// only receives events it registered natively through "plugin:event|listen"
// {event} (and "plugin:event|unlisten" {event}).
import { uncarriable } from './carry';
import { ReplyAssembly } from './replyPieces';

type BridgeReply = { ok: true; value: unknown } | { ok: false; error: string };

// May return a promise that settles when the event has been handled.
export type NativeEventSink = (name: string, payload: unknown) => unknown;

// What the client needs of the window: tests put a fake in its place.
export interface Bridge {
  // Resolves to the answer's value, rejects with the core's error string.
  post(cmd: string, args: object): Promise<unknown>;
  // Sets the one function every event is handed to.
  onEvent(sink: NativeEventSink): void;
}

// The post is the JSON text of {cmd, args}: the window's main thread then
// only copies a string, and never walks a structure the page built.
interface MessageHandler {
  postMessage(messageText: string): Promise<unknown>;
}

// The core refuses larger posts; a text this long in UTF-16 units is at
// least this many bytes, so it is refused here without crossing over.
export const MAX_MESSAGE_BYTES = 64 * 1024 * 1024;

declare global {
  interface Window {
    webkit?: { messageHandlers?: { vantorel?: MessageHandler } };
    // The same, through the page's own process (its extension), which
    // makes no JavaScript value in the window's process.
    __vantorelBridge?: MessageHandler;
    __vantorelEvents?: (batchJsonText: string) => Promise<null> | null;
    // How the page's process puts a reply sent in pieces together.
    __vantorelReplyAssembly?: (pathJson: string, skeletonText: string) => ReplyAssembly;
  }
}

if (typeof window !== 'undefined') {
  window.__vantorelReplyAssembly = (pathJson, skeletonText) => new ReplyAssembly(pathJson, skeletonText);
}

const isThenable = (value: unknown): value is PromiseLike<unknown> =>
  typeof value === 'object' && value !== null && typeof (value as { then?: unknown }).then === 'function';

// Hands each event of a batch to `sink`; the promise (if any listener gave
// one) settles when all of theirs have, and never rejects.
export function dispatchBatch(batchJsonText: string, sink: NativeEventSink): Promise<null> | null {
  let batch: unknown;
  try {
    batch = JSON.parse(batchJsonText);
  } catch {
    return null;
  }
  if (!Array.isArray(batch)) return null;
  const waits: Promise<unknown>[] = [];
  for (const entry of batch) {
    if (!Array.isArray(entry) || entry.length !== 2) continue;
    try {
      const handled = sink(String(entry[0]), entry[1]);
      if (isThenable(handled)) waits.push(Promise.resolve(handled).catch(console.error));
    } catch (error) {
      console.error(error);
    }
  }
  return waits.length > 0 ? Promise.all(waits).then(() => null) : null;
}

// The post's checks and the reply's reading, around any message handler.
export async function postThrough(handler: MessageHandler | undefined, cmd: string, args: object): Promise<unknown> {
  if (!handler) {
    throw 'IPC bridge is not available';
  }
  const refused = uncarriable(args);
  if (refused) {
    throw `IPC call ${cmd} refused: ${refused}`;
  }
  const text = JSON.stringify({ cmd, args });
  if (text.length > MAX_MESSAGE_BYTES) {
    throw `IPC call ${cmd} refused: its arguments are larger than ${MAX_MESSAGE_BYTES} bytes`;
  }
  let carried: unknown;
  try {
    carried = await handler.postMessage(text);
  } catch (rejection) {
    carried = rejection;
  }
  const reply = readReply(carried);
  if (reply?.ok === true) {
    return reply.value;
  }
  throw reply ? reply.error : 'invalid IPC reply';
}

// The reply's text, as the rejection's message (or, should WebKit ever
// resolve with it, as the value): anything else is no reply of the core.
export function readReply(carried: unknown): BridgeReply | null {
  // A large reply comes put together already (see replyPieces.ts).
  if (typeof carried === 'object' && carried !== null && !(carried instanceof Error) && 'ok' in carried) {
    return checkedReply(carried);
  }
  const text =
    typeof carried === 'string'
      ? carried
      : carried instanceof Error || (typeof carried === 'object' && carried !== null && 'message' in carried)
        ? (carried as { message: unknown }).message
        : null;
  if (typeof text !== 'string' || !text.startsWith('{"ok":')) return null;
  let reply: unknown;
  try {
    reply = JSON.parse(text);
  } catch {
    return null;
  }
  return checkedReply(reply);
}

function checkedReply(reply: unknown): BridgeReply | null {
  if (typeof reply !== 'object' || reply === null) return null;
  const r = reply as { ok?: unknown; value?: unknown; error?: unknown };
  if (r.ok === true && 'value' in r) return { ok: true, value: r.value };
  if (r.ok === false && typeof r.error === 'string') return { ok: false, error: r.error };
  return null;
}

export const windowBridge: Bridge = {
  post: (cmd, args) => postThrough(window.__vantorelBridge ?? window.webkit?.messageHandlers?.vantorel, cmd, args),

  onEvent(sink) {
    window.__vantorelEvents = (batchJsonText: string) => dispatchBatch(batchJsonText, sink);
  },
};

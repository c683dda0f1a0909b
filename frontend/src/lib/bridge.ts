// The one place that touches the native bridge of the window layer.
//
// Calls: the page posts {cmd, args} to the "vantorel" script message
// handler; WebKit answers the post with a Promise that resolves to
// {ok: true, value} or {ok: false, error}. Every call is answered once.
//
// Events: the native side calls window.__vantorelEvent(name, payloadJsonText)
// with both values passed as arguments (data, never script text). A page
// only receives events it registered natively through
// "plugin:event|listen" {event} (and "plugin:event|unlisten" {event}).

export type BridgeReply = { ok: true; value: unknown } | { ok: false; error: string };

interface MessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<BridgeReply>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { vantorel?: MessageHandler } };
    __vantorelEvent?: (name: string, payloadJsonText: string) => void;
  }
}

export function bridgeAvailable(): boolean {
  return typeof window.webkit?.messageHandlers?.vantorel?.postMessage === 'function';
}

export async function post(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.vantorel;
  if (!handler) {
    throw 'IPC bridge is not available';
  }
  const reply = await handler.postMessage({ cmd, args });
  if (reply && reply.ok === true) {
    return reply.value;
  }
  throw reply && typeof reply.error === 'string' ? reply.error : 'invalid IPC reply';
}

export type NativeEventSink = (name: string, payload: unknown) => void;

// Installs the function the native side calls for each event.
export function installEventSink(sink: NativeEventSink): void {
  window.__vantorelEvent = (name: string, payloadJsonText: string) => {
    let payload: unknown = null;
    try {
      payload = JSON.parse(payloadJsonText);
    } catch {
      return;
    }
    sink(String(name), payload);
  };
}

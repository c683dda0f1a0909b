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

type BridgeReply = { ok: true; value: unknown } | { ok: false; error: string };

export type NativeEventSink = (name: string, payload: unknown) => void;

// What the client needs of the window: tests put a fake in its place.
export interface Bridge {
  // Resolves to the answer's value, rejects with the core's error string.
  post(cmd: string, args: object): Promise<unknown>;
  // Sets the one function every event is handed to.
  onEvent(sink: NativeEventSink): void;
}

interface MessageHandler {
  postMessage(message: { cmd: string; args: object }): Promise<BridgeReply>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { vantorel?: MessageHandler } };
    __vantorelEvent?: (name: string, payloadJsonText: string) => void;
  }
}

export const windowBridge: Bridge = {
  async post(cmd, args) {
    const handler = window.webkit?.messageHandlers?.vantorel;
    if (!handler) {
      throw 'IPC bridge is not available';
    }
    const reply = await handler.postMessage({ cmd, args });
    if (reply && reply.ok === true) {
      return reply.value;
    }
    throw reply && typeof reply.error === 'string' ? reply.error : 'invalid IPC reply';
  },

  onEvent(sink) {
    window.__vantorelEvent = (name: string, payloadJsonText: string) => {
      let payload: unknown = null;
      try {
        payload = JSON.parse(payloadJsonText);
      } catch {
        return;
      }
      sink(String(name), payload);
    };
  },
};

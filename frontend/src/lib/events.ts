// The page's listeners of core events. The core keeps a set of names, not a
// count: the page registers a name once ("plugin:event|listen") when its
// first local listener comes and drops it ("plugin:event|unlisten") when the
// last one goes. Calls reach the core in the order they are made, so a
// listen that follows an unlisten of the same name is never undone by it.
import type { EventHandler, Invoke, UnlistenFn } from './commands';

type Handler = EventHandler<unknown>;

interface Registration {
  handlers: Set<Handler>;
  // The core's answer to the listen; later listeners of the name wait for it too.
  ready: Promise<unknown>;
}

export interface EventHub {
  // Resolves once the core delivers the event; the function removes this
  // listener (only its first call counts).
  listen(event: string, handler: Handler): Promise<UnlistenFn>;
  // Called with each event the core sends; the promise settles once the
  // promises its listeners returned have (none: nothing to wait for).
  dispatch(event: string, payload: unknown): Promise<unknown> | undefined;
}

export function createEventHub(invoke: Invoke): EventHub {
  const registrations = new Map<string, Registration>();

  const drop = (event: string, reg: Registration) => {
    if (registrations.get(event) === reg) registrations.delete(event);
  };

  const listen = async (event: string, handler: Handler): Promise<UnlistenFn> => {
    // A wrapper of its own, so one function listening twice counts twice.
    const own: Handler = (e) => handler(e);
    let reg = registrations.get(event);
    if (!reg) {
      reg = { handlers: new Set(), ready: invoke('plugin:event|listen', { event }) };
      registrations.set(event, reg);
    }
    reg.handlers.add(own);
    const current = reg;
    try {
      await current.ready;
    } catch (error) {
      current.handlers.delete(own);
      drop(event, current);
      throw error;
    }
    let done = false;
    return async () => {
      if (done) return;
      done = true;
      current.handlers.delete(own);
      if (current.handlers.size > 0) return;
      drop(event, current);
      await invoke('plugin:event|unlisten', { event });
    };
  };

  const dispatch = (event: string, payload: unknown) => {
    const reg = registrations.get(event);
    if (!reg) return undefined;
    const waits: Promise<unknown>[] = [];
    for (const handler of [...reg.handlers]) {
      try {
        const handled = handler({ event, payload });
        if (handled instanceof Promise) waits.push(handled.catch(console.error));
      } catch (error) {
        console.error(error);
      }
    }
    return waits.length > 0 ? Promise.all(waits) : undefined;
  };

  return { listen, dispatch };
}

// Typed client of the system: commands, plugin commands and events.
import { installEventSink, post } from './bridge';

export type InvokeArgs = Record<string, unknown>;

// Own commands by bare name, plugin commands as "plugin:NAME|command".
// Rejects with the system's error string.
export function invoke<T = unknown>(command: string, args: InvokeArgs = {}): Promise<T> {
  return post(command, args) as Promise<T>;
}

export function pluginKey(plugin: string, command: string): string {
  return `plugin:${plugin}|${command}`;
}

export interface AppEvent<T> {
  event: string;
  payload: T;
}
export type EventHandler<T> = (event: AppEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

const handlers = new Map<string, Set<EventHandler<unknown>>>();

installEventSink((name, payload) => {
  const set = handlers.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler({ event: name, payload });
    } catch (e) {
      console.error(e);
    }
  }
});

// Registers natively on the first handler of an event; the returned function
// removes this handler (and the native listener with the last one).
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let set = handlers.get(event);
  const first = !set;
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const h = handler as EventHandler<unknown>;
  set.add(h);
  if (first) {
    try {
      await invoke(pluginKey('event', 'listen'), { event });
    } catch (e) {
      set.delete(h);
      if (set.size === 0) handlers.delete(event);
      throw e;
    }
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    await unlisten(event, h);
  };
}

export async function unlisten(event: string, handler?: EventHandler<unknown>): Promise<void> {
  const set = handlers.get(event);
  if (!set) return;
  if (handler) set.delete(handler);
  else set.clear();
  if (set.size === 0) {
    handlers.delete(event);
    await invoke(pluginKey('event', 'unlisten'), { event });
  }
}

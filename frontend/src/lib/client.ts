// The typed client of the core over one bridge: commands by the command map,
// events through the reference-counted hub.
import type { Bridge } from './bridge';
import type { EventHandler, Invoke, Listen, UnlistenFn } from './commands';
import { createEventHub } from './events';
import type { TerminalStream } from './terminalStream';

export interface Client {
  invoke: Invoke;
  listen: Listen;
  // The terminals' binary stream, where the window serves one.
  stream?: TerminalStream;
  // Any name, unchecked: for end-to-end tests that call what the page does not.
  untyped: {
    invoke(command: string, args?: object): Promise<unknown>;
    listen(event: string, handler: EventHandler<unknown>): Promise<UnlistenFn>;
  };
}

export function createClient(bridge: Bridge): Client {
  const post = (command: string, args: object = {}) => bridge.post(command, args);
  const invoke = post as Invoke;
  const hub = createEventHub(invoke);
  bridge.onEvent(hub.dispatch);
  return {
    invoke,
    listen: hub.listen as Listen,
    untyped: { invoke: post, listen: hub.listen },
  };
}

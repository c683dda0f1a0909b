// The page's one client of the core, over the window's bridge.
import { windowBridge } from './bridge';
import { createClient, type Client } from './client';
import { runStore, watchPrograms } from './running';
import { openTerminalStream, type TerminalPort } from './terminalStream';
import { firstLoadOfRun } from './sessionLedger';
import { watchActivity } from './worktreeActivity';

const raw = createClient(windowBridge);
// Programs started through the page's invoke are followed until they end,
// also across a reload of the page.
export const programs = watchPrograms(raw.listen, runStore(raw.invoke));
void programs.restore(raw.invoke);
// Asked before any terminal opens, so a reload is told from a new run.
void firstLoadOfRun(raw.invoke);
// What may have changed a repository, told to the views that show one.
export const activity = watchActivity(raw.listen);
// Terminal bytes come through one binary stream, acknowledged as written,
// where the page's process offers it; elsewhere terminals read the events.
declare global {
  interface Window {
    __vantorelTerminalPort?: TerminalPort;
  }
}
const port = window.__vantorelTerminalPort;
const stream = port ? openTerminalStream(port) : undefined;
export const client: Client = { ...raw, invoke: activity.wrap(programs.wrap(raw.invoke)), stream };
export const { invoke, listen } = client;

// A project's dev server as the page sees it: the detected command, and the
// state built from the core's "dev-server-event" and "dev-server-error"
// events. Output is kept bounded: only the newest lines stay.

export interface DevServerConfig {
  command: string;
  port: number | null;
  detectedFrom: string;
}

export type DevServerEventType = 'starting' | 'ready' | 'output' | 'stopped';

export interface DevServerEvent {
  projectId: string;
  eventType: DevServerEventType;
  content: string;
  port: number | null;
  url: string | null;
}

export interface DevServerErrorEvent {
  projectId: string;
  severity: 'error' | 'warning';
  message: string;
  count: number;
}

export type DevServerStatus = 'idle' | 'starting' | 'running' | 'stopping' | 'stopped';

export interface DevServerView {
  status: DevServerStatus;
  url: string | null;
  // Started before the page last loaded: its output so far is not shown.
  carried: boolean;
  lines: string[];
  // Lines dropped from the front to keep the list bounded.
  dropped: number;
  errors: number;
  warnings: number;
  lastMessage: string | null;
}

export const MAX_LINES = 500;

export const initialView = (): DevServerView => ({
  status: 'idle',
  url: null,
  carried: false,
  lines: [],
  dropped: 0,
  errors: 0,
  warnings: 0,
  lastMessage: null,
});

// Colour and style sequences, which the page shows as plain text.
const ANSI = /\x1b\[[0-9;]*m/g;
export const stripAnsi = (text: string) => text.replace(ANSI, '');

function withLine(view: DevServerView, line: string, max: number): DevServerView {
  const over = Math.max(view.lines.length + 1 - max, 0);
  const lines = view.lines.slice(over);
  lines.push(line);
  return { ...view, lines, dropped: view.dropped + over };
}

// The view after one event of this project (events of others are ignored).
export function applyEvent(view: DevServerView, event: DevServerEvent, projectId: string, max = MAX_LINES): DevServerView {
  if (event.projectId !== projectId) return view;
  switch (event.eventType) {
    case 'starting':
      // A new run: the old output and counts go.
      return { ...initialView(), status: 'starting', lastMessage: event.content };
    case 'ready':
      return { ...view, status: 'running', url: event.url, lastMessage: event.content };
    case 'output': {
      const next = withLine(view, stripAnsi(event.content), max);
      return view.status === 'starting' ? { ...next, status: 'running' } : next;
    }
    case 'stopped':
      // "Server stopped" comes at once; the exit report once the process is gone.
      // After a stop that was asked for, its code (-1 for a signal) tells nothing.
      if (event.content.startsWith('Process exited')) {
        const lastMessage = view.status === 'stopping' ? 'Stopped' : event.content;
        return { ...view, status: 'stopped', url: null, lastMessage };
      }
      return { ...view, status: view.status === 'stopped' ? 'stopped' : 'stopping', url: null, lastMessage: event.content };
  }
  return view;
}

// Each new entry counts once; a repeat (count above 1) of the newest entry does not.
export function applyError(view: DevServerView, event: DevServerErrorEvent, projectId: string): DevServerView {
  if (event.projectId !== projectId || event.count > 1) return view;
  return event.severity === 'error' ? { ...view, errors: view.errors + 1 } : { ...view, warnings: view.warnings + 1 };
}

// A server the core runs for the folder that this load of the page did not
// start (a reload, or another panel on the same folder): running, with the
// address it told if the page kept it.
export const runningView = (url: string | null): DevServerView => ({
  ...initialView(),
  status: 'running',
  url,
  carried: true,
  lastMessage: 'Running since before the page was loaded',
});

export const isActive = (status: DevServerStatus) => status === 'starting' || status === 'running';

// The start's failure when a server already runs for the folder.
export const ALREADY_RUNNING = 'Dev server already running for this project';

export function statusText(view: DevServerView): string {
  switch (view.status) {
    case 'idle':
      return 'Not running';
    case 'starting':
      return 'Starting…';
    case 'running':
      if (view.url) return `Ready at ${view.url}`;
      return view.carried ? 'Running (started before the page was loaded; its address was not kept)' : 'Running, waiting for its address…';
    case 'stopping':
      return 'Stopping…';
    case 'stopped':
      return view.lastMessage ?? 'Stopped';
  }
}

// The package.json script a detection came from, or null for other sources.
export function scriptName(config: DevServerConfig): string | null {
  return config.detectedFrom.startsWith('package.json:') ? config.detectedFrom.slice('package.json:'.length) : null;
}

// The text of that script in the folder's package.json, or null.
export function scriptText(packageJson: string, name: string): string | null {
  try {
    const scripts = (JSON.parse(packageJson) as { scripts?: Record<string, unknown> } | null)?.scripts;
    const text = scripts && typeof scripts === 'object' ? scripts[name] : null;
    return typeof text === 'string' ? text : null;
  } catch {
    return null;
  }
}

// Where the command came from, and where its port did: named in the
// script's text, or only the usual port of what it runs (a script that
// serves on a port of its own choosing is not read that far). `script` is
// the script's text when it could be read.
export function detectedText(config: DevServerConfig | null, script: string | null = null): string {
  if (!config) return 'No dev server command found in this folder (looked for package.json scripts, bin/dev, Procfile and docker compose).';
  const name = scriptName(config);
  const from = name !== null ? `the "${name}" script of package.json` : config.detectedFrom;
  if (config.port === null) return `Found in ${from}; its port is known once the server prints its address.`;
  if (name !== null && script !== null && new RegExp(`(^|\\D)${config.port}(\\D|$)`).test(script))
    return `Found in ${from}, which names port ${config.port}.`;
  return `Found in ${from}. Port ${config.port} is only the usual one for it, not read from the command; the address the server prints is shown once it is ready.`;
}

export function countsText(view: DevServerView): string {
  const e = `${view.errors} ${view.errors === 1 ? 'error' : 'errors'}`;
  const w = `${view.warnings} ${view.warnings === 1 ? 'warning' : 'warnings'}`;
  return `${e}, ${w}`;
}

// One preview window per project; never the main window's label.
export const previewLabel = (projectId: string) => {
  let h = 0;
  for (let i = 0; i < projectId.length; i++) h = (h * 31 + projectId.charCodeAt(i)) >>> 0;
  return `preview-${h.toString(16)}`;
};

// One entry of a server's captured errors, as "get_dev_server_errors" lists it.
export interface CapturedError {
  count: number;
  firstSeen: string;
  lastSeen: string;
  message: string;
  severity: 'error' | 'warning';
}

// The list shows what was seen after the last Clear (the core keeps its
// buffer; a repeat after the clear brings its entry back), newest first.
export function visibleErrors(entries: readonly CapturedError[], clearedAt: number | null): CapturedError[] {
  const kept = clearedAt === null ? [...entries] : entries.filter((e) => Date.parse(e.lastSeen) > clearedAt);
  return kept.reverse();
}

export const repeatText = (count: number) => (count > 1 ? `×${count}` : '');

// Local clock time of an entry's last sighting.
export function seenAt(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// Why Close preview is off, or null when a preview is open.
export const closePreviewWhy = (open: boolean) => (open ? null : 'No preview window is open');

// "3 lines captured: 2 errors, 1 warning", counting entries, not repeats.
export function capturedSummary(entries: readonly CapturedError[]): string {
  if (entries.length === 0) return 'Nothing captured yet.';
  const errors = entries.filter((e) => e.severity === 'error').length;
  const view = { ...initialView(), errors, warnings: entries.length - errors };
  return `${entries.length} ${entries.length === 1 ? 'line' : 'lines'} captured: ${countsText(view)}`;
}

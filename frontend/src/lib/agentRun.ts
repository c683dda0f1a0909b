// The state of one agent run as the panel shows it, free of any view: the
// run's phase, the events of its session (bounded, with streamed text pieces
// joined), and which buttons apply and why not.
import type { CliInfo, HookEvent, SessionEvent, SessionEventType } from './agentRecords';
import { elide } from './elide';

// The page keeps this many entries; older ones are counted, not kept.
export const MAX_ENTRIES = 500;
// A joined text entry keeps at most this many characters, the latest ones.
export const MAX_TEXT = 64 * 1024;

export type Phase = 'idle' | 'starting' | 'running' | 'stopping' | 'ended' | 'failed';

export interface Entry {
  key: string;
  // 'prompt': what the user sent (a follow-up or a message to the running agent).
  kind: SessionEventType | 'hook' | 'prompt';
  text: string;
  toolName: string | null;
  filePath: string | null;
  diff: Diff | null;
  timestamp: number;
  // Characters cut from the front of a joined text entry.
  cut: number;
}

export interface Diff {
  old: string;
  new: string;
}

export interface RunState {
  phase: Phase;
  sessionId: string | null;
  tool: string | null;
  entries: Entry[];
  dropped: number;
  exitCode: number | null;
  error: string | null;
  // The last "result:" status the tool reported (cost, duration).
  result: string | null;
  // The request the tool is trying again ("retry:" status), until its next event.
  retry: string | null;
  // The last error the tool reported, in its own words.
  lastError: string | null;
  // The user asked to stop it.
  stopped: boolean;
  // Started by an earlier load of the page: its events so far are not here.
  carried: boolean;
  // The identity the run's session was started under, as a workstream row
  // keeps it: null not recorded, '' none, else its id. A follow-up goes on
  // under it.
  identity: string | null;
  // Numbers the entries that carry no id of their own.
  seq: number;
}

export const initialRun: RunState = {
  phase: 'idle',
  sessionId: null,
  tool: null,
  entries: [],
  dropped: 0,
  exitCode: null,
  error: null,
  result: null,
  retry: null,
  lastError: null,
  stopped: false,
  carried: false,
  identity: null,
  seq: 0,
};

export type RunAction =
  // A follow-up keeps the conversation so far and adds the prompt to it.
  | { type: 'start'; sessionId: string; tool: string; identity?: string; followUp?: { prompt: string; attachments: string[] } }
  // `attachments`: the names the user knows them by.
  | { type: 'message-sent'; prompt: string; attachments: string[] }
  | { type: 'spawned' }
  // A run an earlier load of the page started, still running.
  | { type: 'adopt'; sessionId: string; tool: string; identity?: string }
  | { type: 'spawn-failed'; error: string }
  | { type: 'session-event'; event: SessionEvent }
  | { type: 'hook-event'; event: HookEvent }
  | { type: 'stop' }
  | { type: 'stopped' }
  | { type: 'stop-failed'; error: string };

export function parseDiff(text: string | null): Diff | null {
  if (!text) return null;
  try {
    const value = JSON.parse(text) as unknown;
    if (value && typeof value === 'object') {
      const { old, new: added } = value as Record<string, unknown>;
      if (typeof old === 'string' && typeof added === 'string') return { old, new: added };
    }
  } catch {
    // Not a diff the panel can show; the entry keeps its file and tool.
  }
  return null;
}

// Unified lines of a diff: every old line removed, every new line added.
export function diffLines(diff: Diff): { sign: '-' | '+'; text: string }[] {
  const split = (s: string) => (s === '' ? [] : s.replace(/\n$/, '').split('\n'));
  return [
    ...split(diff.old).map((text) => ({ sign: '-' as const, text })),
    ...split(diff.new).map((text) => ({ sign: '+' as const, text })),
  ];
}

// A long path loses its middle, so both its start and its file name show.
export const elideMiddle = (text: string, max = 64): string => elide(text, max);

const EXITED = /^exited:(-?\d+)$/;
const RETRY = 'retry:';

function exitCodeOf(event: SessionEvent): number | null {
  if (event.eventType !== 'status' && event.eventType !== 'error') return null;
  const m = EXITED.exec(event.content);
  return m ? Number(m[1]) : null;
}

// What an entry says to the user: the core's status words in plain text.
// The end of a run comes as a status (exit code 0) or as an error (any
// other code), and reads the same either way.
export function entryText(entry: Pick<Entry, 'kind' | 'text'>): string {
  if (entry.kind !== 'status' && entry.kind !== 'error') return entry.text;
  const exited = EXITED.exec(entry.text);
  if (exited) return exited[1] === '0' ? 'Finished' : `Ended with exit code ${exited[1]}`;
  if (entry.kind === 'error') return entry.text;
  if (entry.text === 'started') return 'Started';
  if (entry.text.startsWith('result:')) return entry.text.slice('result:'.length);
  if (entry.text.startsWith(RETRY)) return `Retrying: ${entry.text.slice(RETRY.length)}`;
  return entry.text;
}

function keepTail(text: string, cut: number): { text: string; cut: number } {
  if (text.length <= MAX_TEXT) return { text, cut };
  const over = text.length - MAX_TEXT;
  return { text: text.slice(over), cut: cut + over };
}

function append(state: RunState, entry: Entry): RunState {
  const last = state.entries[state.entries.length - 1];
  // Streamed text arrives in small pieces: one entry per run of them.
  if (last && (entry.kind === 'output' || entry.kind === 'thinking') && last.kind === entry.kind) {
    const joined = keepTail(last.text + entry.text, last.cut);
    const entries = state.entries.slice(0, -1);
    entries.push({ ...last, ...joined });
    return { ...state, entries };
  }
  const entries = [...state.entries, entry];
  const over = Math.max(0, entries.length - MAX_ENTRIES);
  return { ...state, entries: over ? entries.slice(over) : entries, dropped: state.dropped + over };
}

function entryOf(event: SessionEvent): Entry {
  return {
    key: event.id,
    kind: event.eventType,
    ...keepTail(event.content, 0),
    toolName: event.toolName,
    filePath: event.filePath,
    diff: parseDiff(event.diff),
    timestamp: event.timestamp,
  };
}

function hookText(event: HookEvent): string {
  const words: Record<string, string> = {
    stop: 'The agent stopped',
    post_tool_use: 'A tool call finished',
    permission_request: 'A tool call asks for permission',
    file_change: 'A file was edited',
  };
  return words[event.event_type] ?? `Hook: ${event.event_type}`;
}

// What the user sent, as an entry: the text, then the attachments' names.
export function promptText(prompt: string, names: string[]): string {
  if (names.length === 0) return prompt;
  const line = `Attached: ${names.join(', ')}`;
  return prompt.trim() ? `${prompt}\n${line}` : line;
}

function promptEntry(state: RunState, prompt: string, attachments: string[]): RunState {
  const seq = state.seq + 1;
  return append({ ...state, seq }, {
    key: `prompt-${seq}`,
    kind: 'prompt',
    text: promptText(prompt, attachments),
    toolName: null,
    filePath: null,
    diff: null,
    timestamp: Date.now(),
    cut: 0,
  });
}

export function runReducer(state: RunState, action: RunAction): RunState {
  switch (action.type) {
    case 'start': {
      const fresh = { ...initialRun, phase: 'starting' as const, sessionId: action.sessionId, tool: action.tool, identity: action.identity ?? null };
      if (!action.followUp) return fresh;
      const kept = { ...fresh, entries: state.entries, dropped: state.dropped, seq: state.seq };
      return promptEntry(kept, action.followUp.prompt, action.followUp.attachments);
    }
    case 'message-sent':
      return promptEntry(state, action.prompt, action.attachments);
    case 'adopt': {
      if (state.phase !== 'idle') return state;
      const taken = { ...initialRun, phase: 'running' as const, sessionId: action.sessionId, tool: action.tool, carried: true, identity: action.identity ?? null };
      return append({ ...taken, seq: 1 }, {
        key: 'adopted-1',
        kind: 'status',
        text: 'Started before the page reloaded: its earlier events are not shown.',
        toolName: null,
        filePath: null,
        diff: null,
        timestamp: Date.now(),
        cut: 0,
      });
    }
    case 'spawned':
      // Its events may have ended the run already.
      return state.phase === 'starting' ? { ...state, phase: 'running' } : state;
    case 'spawn-failed':
      return { ...state, phase: 'failed', error: action.error };
    case 'stop':
      return state.phase === 'starting' || state.phase === 'running'
        ? { ...state, phase: 'stopping', stopped: true }
        : state;
    case 'stopped':
      return state.phase === 'stopping' ? { ...state, phase: 'ended' } : state;
    case 'stop-failed':
      return {
        ...state,
        phase: state.phase === 'stopping' ? 'running' : state.phase,
        stopped: false,
        error: action.error,
      };
    case 'hook-event': {
      if (action.event.session_id !== state.sessionId) return state;
      return append({ ...state, seq: state.seq + 1 }, {
        key: `hook-${state.seq + 1}`,
        kind: 'hook',
        text: hookText(action.event),
        toolName: null,
        filePath: null,
        diff: null,
        timestamp: Date.now(),
        cut: 0,
      });
    }
    case 'session-event': {
      const event = action.event;
      if (event.sessionId !== state.sessionId) return state;
      const code = exitCodeOf(event);
      if (code !== null) {
        const ended = state.phase === 'failed' ? state : { ...state, phase: 'ended' as const, retry: null };
        // Ending is what the user asked for, not a failure of the agent.
        const entry = state.stopped ? { ...entryOf(event), kind: 'status' as const, text: 'Stopped' } : entryOf(event);
        return append({ ...ended, exitCode: code }, entry);
      }
      const retrying = event.eventType === 'status' && event.content.startsWith(RETRY);
      let next: RunState = { ...state, retry: retrying ? event.content.slice(RETRY.length) : null };
      if (event.eventType === 'error') next = { ...next, lastError: event.content };
      // "started" also heads the list: the run's first event as the core sent it.
      if (event.eventType === 'status' && event.content === 'started' && state.phase === 'starting')
        next = { ...next, phase: 'running' };
      else if (event.eventType === 'status' && event.content.startsWith('result:'))
        next = { ...next, result: event.content.slice('result:'.length) };
      return append(next, entryOf(event));
    }
  }
}

export interface RunForm {
  folder: string;
  tool: string;
  prompt: string;
  // null while "detect_clis" has not answered.
  tools: CliInfo[] | null;
  attachments?: number;
  // Attachments still being saved.
  saving?: number;
  // Why a follow-up cannot go on under the identity the last run was
  // under: the identities are still being read, or it was deleted since.
  runIdentity?: 'loading' | 'gone' | null;
}

export interface Control {
  enabled: boolean;
  // Why it is disabled (the button's tooltip), else what it does.
  reason: string;
}

export function isActive(phase: Phase): boolean {
  return phase === 'starting' || phase === 'running' || phase === 'stopping';
}

export function startControl(state: RunState, form: RunForm): Control {
  if (isActive(state.phase)) return { enabled: false, reason: 'An agent is running in this panel: stop it first' };
  if (form.folder.trim() === '') return { enabled: false, reason: 'Choose the folder to run the agent in' };
  if (form.tools === null) return { enabled: false, reason: 'Still looking for installed agent tools' };
  const tool = form.tools.find((t) => t.name === form.tool);
  if (!tool) return { enabled: false, reason: 'Choose an agent tool' };
  if (!tool.available) return { enabled: false, reason: `${tool.name} is not installed` };
  if ((form.saving ?? 0) > 0) return { enabled: false, reason: 'Wait until the attachments are saved' };
  if (form.prompt.trim() === '') return { enabled: false, reason: 'Type a prompt for the agent' };
  return { enabled: true, reason: `Start ${tool.name} in ${form.folder.trim()} (Ctrl+Enter)` };
}

function nothingToSay(form: RunForm): boolean {
  return form.prompt.trim() === '' && (form.attachments ?? 0) === 0;
}

// A follow-up after the run ended: the same tool continues its last session.
export function continueControl(state: RunState, form: RunForm): Control {
  if (isActive(state.phase)) return { enabled: false, reason: 'The agent is still running: wait for it to end, or stop it' };
  if (state.phase === 'idle' || !state.tool) return { enabled: false, reason: 'No earlier run to continue: start the agent first' };
  if (state.tool !== form.tool) return { enabled: false, reason: `The last run was ${state.tool}: choose it again to continue its session` };
  if (form.runIdentity === 'loading') return { enabled: false, reason: 'Loading identities…' };
  if (form.runIdentity === 'gone') return { enabled: false, reason: 'The identity the run was under was deleted: start the agent afresh instead' };
  if ((form.saving ?? 0) > 0) return { enabled: false, reason: 'Wait until the attachments are saved' };
  if (nothingToSay(form)) return { enabled: false, reason: 'Type a follow-up or attach a file' };
  return { enabled: true, reason: `Continue the last ${state.tool} session with this message (Ctrl+Enter)` };
}

// A message into the running agent: only claude reads further input.
export function sendControl(state: RunState, form: RunForm): Control {
  if (state.phase !== 'running') return { enabled: false, reason: 'Messages go to a running agent, and none runs' };
  if (state.tool !== 'claude') return { enabled: false, reason: `${state.tool} takes no messages while it runs: continue its session once it has ended` };
  if ((form.saving ?? 0) > 0) return { enabled: false, reason: 'Wait until the attachments are saved' };
  if (nothingToSay(form)) return { enabled: false, reason: 'Type a message or attach a file' };
  return { enabled: true, reason: 'Send this message to the running claude (Ctrl+Enter)' };
}

export function stopControl(state: RunState): Control {
  if (state.phase === 'stopping') return { enabled: false, reason: 'Stopping the agent…' };
  if (state.phase === 'starting' || state.phase === 'running') return { enabled: true, reason: 'Stop the agent' };
  return { enabled: false, reason: 'No agent is running' };
}

// The line the raw output ends with once the run is over, so the terminal
// is never silently dead.
export function rawEndNote(state: RunState): string | null {
  if (state.phase !== 'ended') return null;
  if (state.stopped) return '[agent stopped]';
  return state.exitCode === null ? null : `[agent exited with code ${state.exitCode}]`;
}

// Colour, cursor and title sequences, which a reason is read without.
const CONTROL = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]|[\x00-\x08\x0b-\x1f\x7f]/g;

// Why a run failed in the tool's own words: the last line of its raw output
// that is not one of its JSON events ("Invalid API key · Please run
// /login"). A line cut before its end counts as JSON too.
export function failureReason(output: string): string | null {
  const lines = output.split(/\r?\n|\r/);
  for (let i = lines.length - 1; i >= 0; i--) {
    const line = lines[i].replace(CONTROL, '').trim();
    if (line === '' || line.startsWith('{') || line.startsWith('[{') || line === '[' || line === ']') continue;
    return line.length > 300 ? `${line.slice(0, 299)}…` : line;
  }
  return null;
}

// Why the run failed: the last error the tool reported in its events (its
// own words, "Invalid API key · Fix external API key"), else the end of its
// raw output.
export function runFailureReason(lastError: string | null, output: string): string | null {
  return lastError ?? failureReason(output);
}

// A reason that an identity's credentials can mend.
export const isAccountProblem = (reason: string) =>
  /api[ _-]?key|\/login|log ?in|sign ?in|auth|credential|unauthori[sz]ed|forbidden|\b40[13]\b|token/i.test(reason);

// A path the agent reported, relative to the folder it runs in when it lies inside.
export function relativePath(path: string, folder: string): string {
  const root = folder.replace(/\/+$/, '');
  if (root !== '' && path.startsWith(`${root}/`)) return path.slice(root.length + 1) || path;
  return path;
}

// One line for the live region.
export function phaseText(state: RunState): string {
  switch (state.phase) {
    case 'idle':
      return 'No agent has run in this panel yet.';
    case 'starting':
      return `Starting ${state.tool}…`;
    case 'running':
      return state.retry ? `${state.tool} is running, retrying: ${state.retry}.` : `${state.tool} is running.`;
    case 'stopping':
      return `Stopping ${state.tool}…`;
    case 'failed':
      return `${state.tool} could not start.`;
    case 'ended':
      if (state.stopped) return `${state.tool} was stopped.`;
      return state.exitCode === 0
        ? `${state.tool} finished.`
        : `${state.tool} ended with exit code ${state.exitCode}.`;
  }
}

// Within a line's height of the end counts as at the end: a list there keeps
// following what arrives.
export function isNearBottom(scrollHeight: number, scrollTop: number, clientHeight: number, slack = 24): boolean {
  return scrollHeight - scrollTop - clientHeight <= slack;
}

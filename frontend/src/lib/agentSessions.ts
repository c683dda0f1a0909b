// The agent tools' own session ids of one workstream, one per tool. The
// capture event names only the workstream, so it belongs to the tool that
// was started last there: its watcher is the one that answers.
import type { AgentTool, SessionIdCapturedEvent, TranscriptAction } from './agentTerminal';
import type { Invoke } from './commands';
import { parseDiff, type Diff } from './agentRun';

export type ToolSessions = Partial<Record<AgentTool, string>>;

export interface CaptureState {
  sessions: ToolSessions;
  // The identity each session was started under, as a workstream row keeps
  // it ('' none, else its id); a tool absent here has none recorded.
  identities: Partial<Record<AgentTool, string>>;
  // The tool of the latest start in this workstream, and the identity it
  // was started under (null: none).
  started: AgentTool | null;
  under: string | null;
}

export const noCaptures: CaptureState = { sessions: {}, identities: {}, started: null, under: null };

// The workstream row keeps the latest captured id, its tool and the
// identity it was started under (null: not recorded).
export function capturesFromRow(tool: string | null, sessionId: string | null, identity: string | null = null): CaptureState {
  if (!tool || !sessionId || !isAgentTool(tool)) return noCaptures;
  return { sessions: { [tool]: sessionId }, identities: identity === null ? {} : { [tool]: identity }, started: null, under: null };
}

export function isAgentTool(name: string): name is AgentTool {
  return name === 'claude' || name === 'codex' || name === 'cursor' || name === 'opencode';
}

export function started(state: CaptureState, tool: AgentTool, identityId: string | null = null): CaptureState {
  return { ...state, started: tool, under: identityId };
}

// The tool the event's id was recorded for, or null when it is not ours.
export function capturedFor(state: CaptureState, event: SessionIdCapturedEvent, workstreamId: string): AgentTool | null {
  return event.workstream_id === workstreamId && state.started ? state.started : null;
}

// Recorded with the identity the tool was started under.
export function captured(state: CaptureState, event: SessionIdCapturedEvent, workstreamId: string): CaptureState {
  const tool = capturedFor(state, event, workstreamId);
  if (!tool) return state;
  const under = state.under ?? '';
  if (state.sessions[tool] === event.cli_session_id && state.identities[tool] === under) return state;
  return {
    ...state,
    sessions: { ...state.sessions, [tool]: event.cli_session_id },
    identities: { ...state.identities, [tool]: under },
  };
}

// --- the transcript of a captured session ---------------------------------

// Actions kept in the page; older ones are counted, not kept.
export const MAX_ACTIONS = 5000;
// Actions shown at first, and added by each "Show more".
export const SHOWN_STEP = 200;

export interface TranscriptState {
  // tool + session id the actions belong to; another key starts afresh.
  key: string | null;
  offset: number;
  actions: TranscriptAction[];
  dropped: number;
  error: string | null;
  // Reads done for this key, so "nothing yet" differs from "not read".
  reads: number;
}

export const noTranscript: TranscriptState = { key: null, offset: 0, actions: [], dropped: 0, error: null, reads: 0 };

export type TranscriptEvent =
  | { type: 'read'; key: string; from: number; actions: TranscriptAction[]; offset: number }
  | { type: 'failed'; key: string; error: string };

export function transcriptKey(tool: AgentTool, sessionId: string): string {
  return `${tool}:${sessionId}`;
}

export function transcriptReducer(state: TranscriptState, event: TranscriptEvent): TranscriptState {
  const base = state.key === event.key ? state : { ...noTranscript, key: event.key };
  if (event.type === 'failed') return { ...base, error: event.error, reads: base.reads + 1 };
  // A read that started from another offset overlaps one already applied.
  if (event.from !== base.offset) return base;
  const all = base.actions.concat(event.actions);
  const over = Math.max(0, all.length - MAX_ACTIONS);
  return {
    ...base,
    offset: event.offset,
    actions: over ? all.slice(over) : all,
    dropped: base.dropped + over,
    error: null,
    reads: base.reads + 1,
  };
}

// The newest `shown` actions, newest last.
export function visibleActions(state: TranscriptState, shown: number): TranscriptAction[] {
  return state.actions.slice(Math.max(0, state.actions.length - shown));
}

// One action in words: what kind, and what it touched.
export function actionWords(action: TranscriptAction): { label: string; detail: string } {
  const tool = action.toolName ?? 'A tool';
  if (action.eventType === 'file_change') return { label: `${tool} changed a file`, detail: action.filePath ?? action.content };
  return { label: tool, detail: action.content };
}

// The lines a file change removed and added, where the tool recorded them.
export function actionDiff(action: TranscriptAction): Diff | null {
  return action.eventType === 'file_change' ? parseDiff(action.diff ?? null) : null;
}

// What the core answers when the session file is not (yet) there.
export function transcriptProblem(error: string): string {
  if (error === 'Transcript file not found')
    return 'The session file of this run was not found: the tool may keep it elsewhere, or it was removed.';
  return 'The transcript could not be read.';
}

// --- the workstream row: the latest captured id, for resuming after a restart

const DB = 'sqlite:vantorel.db';

export async function loadCaptured(invoke: Invoke, workstreamId: string): Promise<CaptureState> {
  const rows = await invoke('plugin:sql|select', {
    db: DB,
    query: 'SELECT agent_cli, cli_session_id, cli_session_identity FROM workstreams WHERE id = $1',
    values: [workstreamId],
  });
  const row = rows[0];
  const text = (v: unknown) => (typeof v === 'string' ? v : null);
  return row ? capturesFromRow(text(row.agent_cli), text(row.cli_session_id), text(row.cli_session_identity)) : noCaptures;
}

// With the identity the session was started under ('' for none): a resume
// after a crash runs it under the same account, where its files are.
export async function saveCaptured(
  invoke: Invoke,
  workstreamId: string,
  tool: AgentTool,
  sessionId: string,
  identityId: string | null,
): Promise<void> {
  await invoke('plugin:sql|execute', {
    db: DB,
    query: 'UPDATE workstreams SET agent_cli = $1, cli_session_id = $2, cli_session_identity = $3 WHERE id = $4',
    values: [tool, sessionId, identityId ?? '', workstreamId],
  });
}

// Earlier captures of this page win over the row's older one; each
// capture here recorded its identity with it.
export function withRow(state: CaptureState, row: CaptureState): CaptureState {
  return { ...state, sessions: { ...row.sessions, ...state.sessions }, identities: { ...row.identities, ...state.identities } };
}

import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { invoke } from '../../lib/ipc';
import { ErrorNotice } from '../NoticeLine';
import { ChangeLines } from '../ChangeLines';
import { elideMiddle } from '../../lib/agentRun';
import { TOOL_LABELS, type AgentTool } from '../../lib/agentTerminal';
import {
  actionDiff,
  actionWords,
  noTranscript,
  SHOWN_STEP,
  transcriptKey,
  transcriptProblem,
  transcriptReducer,
  visibleActions,
} from '../../lib/agentSessions';

// How often a running session's transcript is read again.
const POLL_MS = 2000;

// Only these tools keep session files the core can read.
const HAS_TRANSCRIPT: Record<AgentTool, boolean> = { claude: true, codex: true, cursor: false, opencode: false };

// What the agent did in its captured session: the tool calls and file
// changes of its own transcript, read on from where the last read ended.
export function TranscriptActions(props: {
  tool: AgentTool;
  worktreePath: string;
  sessionId: string | null;
  running: boolean;
  // Changes with every capture of a session id.
  captures: number;
  // The identity's variables that say where the tool keeps its sessions;
  // null until they are known, when nothing is read.
  env: Record<string, string> | null;
}) {
  const { tool, worktreePath, sessionId, running, captures, env } = props;
  const [state, dispatch] = useReducer(transcriptReducer, noTranscript);
  const [shown, setShown] = useState(SHOWN_STEP);
  const [reading, setReading] = useState(false);
  const latest = useRef(state);
  latest.current = state;
  const busy = useRef(false);
  // Asked for while a read ran: one more read follows it.
  const again = useRef(false);
  const label = TOOL_LABELS[tool];

  const read = useCallback(async (): Promise<void> => {
    if (!sessionId || !worktreePath || !HAS_TRANSCRIPT[tool] || !env) return;
    if (busy.current) {
      again.current = true;
      return;
    }
    const key = transcriptKey(tool, sessionId);
    const from = latest.current.key === key ? latest.current.offset : 0;
    busy.current = true;
    setReading(true);
    try {
      const [actions, offset] = await invoke('read_transcript_actions', { cli: tool, worktreePath, cliSessionId: sessionId, offset: from, env });
      dispatch({ type: 'read', key, from, actions, offset });
    } catch (e) {
      dispatch({ type: 'failed', key, error: String(e) });
    } finally {
      busy.current = false;
      setReading(false);
    }
    if (again.current) {
      again.current = false;
      return read();
    }
  }, [tool, worktreePath, sessionId, env]);

  useEffect(() => {
    void read();
  }, [read, captures]);
  useEffect(() => {
    // One more read after the end picks up the last lines.
    if (!running) return void read();
    const timer = window.setInterval(() => void read(), POLL_MS);
    return () => window.clearInterval(timer);
  }, [running, read]);

  const mine = sessionId && state.key === transcriptKey(tool, sessionId) ? state : noTranscript;
  const visible = visibleActions(mine, shown);
  const earlier = mine.actions.length - visible.length;

  let body;
  if (!HAS_TRANSCRIPT[tool]) body = <p className="empty">{label} keeps no session file here, so its actions are shown only in its terminal.</p>;
  else if (!sessionId)
    body = (
      <p className="empty" data-testid="transcript-empty">
        Nothing yet: once {label} has started and its session id is captured, its tool calls and file changes show here.
      </p>
    );
  else if (mine.reads === 0) body = <p role="status">Loading what {label} did…</p>;
  else if (mine.actions.length === 0 && !mine.error)
    body = (
      <p className="empty" data-testid="transcript-empty">
        No tool calls or file changes recorded in this session yet.
      </p>
    );

  return (
    <section className="transcript-actions" aria-label={`What ${label} did`} data-testid="transcript-actions">
      <div className="transcript-head">
        <h3 className="section-title">What {label} did</h3>
        <button
          type="button"
          onClick={() => void read()}
          disabled={!sessionId || !HAS_TRANSCRIPT[tool] || reading}
          title={!sessionId ? 'No captured session to read yet.' : reading ? 'Reading…' : 'Read the session file again'}
          aria-label={`Refresh what ${label} did`}
          data-testid="transcript-refresh"
        >
          {reading ? 'Reading…' : 'Refresh'}
        </button>
      </div>
      {body}
      {mine.error && <ErrorNotice detail={mine.error}>{transcriptProblem(mine.error)}</ErrorNotice>}
      {(earlier > 0 || mine.dropped > 0) && (
        <p className="hint">
          {earlier > 0 && (
            <button type="button" onClick={() => setShown((n) => n + SHOWN_STEP)} data-testid="transcript-more">
              Show {Math.min(SHOWN_STEP, earlier)} earlier actions
            </button>
          )}
          {mine.dropped > 0 && ` ${mine.dropped} older actions are no longer kept.`}
        </p>
      )}
      {visible.length > 0 && (
        <ol className="transcript-list" aria-label={`Actions of ${label}`} data-testid="transcript-list">
          {visible.map((a, i) => {
            const words = actionWords(a);
            const diff = actionDiff(a);
            return (
              <li key={earlier + i} className={`transcript-action kind-${a.eventType}`} data-kind={a.eventType}>
                <span className="transcript-label">{words.label}</span>
                <span className="transcript-detail" title={words.detail}>
                  {elideMiddle(words.detail, 96)}
                </span>
                {diff && <ChangeLines diff={diff} path={a.filePath} />}
              </li>
            );
          })}
        </ol>
      )}
    </section>
  );
}

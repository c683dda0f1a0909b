import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type KeyboardEvent } from 'react';
import { useRunEndNotification } from '../lib/plugins/useRunEndNotification';
import type { CliInfo } from '../lib/agentRecords';
import {
  continueControl,
  entryText,
  initialRun,
  isAccountProblem,
  isActive,
  isNearBottom,
  phaseText,
  rawEndNote,
  relativePath,
  runFailureReason,
  runReducer,
  sendControl,
  startControl,
  stopControl,
  type Entry,
} from '../lib/agentRun';
import { watchRunOutput, type RunOutput } from '../lib/agentOutput';
import { client, invoke, listen, programs } from '../lib/ipc';
import { openPage } from '../layout/navigate';
import { PathText } from './PathText';
import { ChangeLines } from './ChangeLines';
import { payloads } from '../lib/agentTerminal';
import { AgentOutputTerminal } from './AgentOutputTerminal';
import { AttachmentChips } from './agent/AttachmentChips';
import { ErrorNotice } from './NoticeLine';
import { IdentityPicker, useAgentIdentity } from './agent/IdentityPicker';
import { followUpLine, namedFrom, resumeIdentityId } from '../lib/sessionIdentity';
import { releaseRun, useAttachments } from './agent/useAttachments';
import './AgentRunPanel.css';

const KIND_LABEL: Record<Entry['kind'], string> = {
  output: 'Agent',
  thinking: 'Thinking',
  tool_call: 'Tool',
  file_change: 'File changed',
  error: 'Error',
  status: 'Status',
  hook: 'Hook',
  prompt: 'You',
};

// The files handed to a headless run stay until the run has ended.
const runHolder = (sessionId: string) => `run:${sessionId}`;

function toolLabel(tool: CliInfo): string {
  if (!tool.available) return `${tool.name} (not installed)`;
  const version = tool.version?.split('\n')[0];
  return version ? `${tool.name} (${version})` : tool.name;
}

function EntryView({ entry, folder }: { entry: Entry; folder: string }) {
  const time = new Date(entry.timestamp).toLocaleTimeString();
  const text = entryText(entry);
  return (
    <li className={`agent-entry kind-${entry.kind}`} data-kind={entry.kind}>
      <span className="agent-entry-label">{KIND_LABEL[entry.kind]}</span>
      <time className="agent-entry-time">{time}</time>
      {entry.toolName && <span className="agent-entry-tool">{entry.toolName}</span>}
      {entry.filePath && (
        <PathText path={relativePath(entry.filePath, folder)} title={entry.filePath} className="agent-entry-path" />
      )}
      {entry.cut > 0 && <span className="agent-entry-cut">({entry.cut} earlier characters not shown)</span>}
      {text && <pre className="agent-entry-text">{text}</pre>}
      {entry.diff && <ChangeLines diff={entry.diff} path={entry.filePath} />}
    </li>
  );
}

// The task a workstream was made for is the first prompt offered, until a
// run has started there.
const taskKey = (workstreamId: string) => `vantorel.taskUsed.${workstreamId}`;
function taskUsed(workstreamId: string): boolean {
  try {
    return window.localStorage.getItem(taskKey(workstreamId)) !== null;
  } catch {
    return false;
  }
}
function markTaskUsed(workstreamId: string) {
  try {
    window.localStorage.setItem(taskKey(workstreamId), '1');
  } catch {
    // no storage: the task is offered again after a reload
  }
}

// How much of the raw output is kept to tell why a run failed.
const TAIL = 8192;

// Runs one agent tool headless in a folder and shows its session as it
// happens: the parsed events, the hook reports and the raw output (folded).
// With a folder given (a workstream's worktree) the panel runs there and
// shows no folder field; a run an earlier load of the page started there and
// that still runs is shown again, with Stop.
export function AgentRunPanel({
  folder: fixed,
  workstreamId = 'agent-panel',
  task = '',
}: { folder?: string; workstreamId?: string; task?: string } = {}) {
  const [typed, setFolder] = useState('');
  const folder = fixed ?? typed;
  const [prompt, setPrompt] = useState(() => (task.trim() !== '' && !taskUsed(workstreamId) ? task : ''));
  const [tool, setTool] = useState('');
  const [tools, setTools] = useState<CliInfo[] | null>(null);
  const [toolsError, setToolsError] = useState<string | null>(null);
  const [run, dispatch] = useReducer(runReducer, initialRun);
  useRunEndNotification(run.exitCode, run.sessionId);
  const identity = useAgentIdentity(workstreamId);
  const attachments = useAttachments(workstreamId, 'headless', true);
  const [preparing, setPreparing] = useState(false);
  const [sendError, setSendError] = useState<string | null>(null);
  // A run's raw output is followed from before it starts (or from when it is
  // taken over after a reload) until the next run or the panel goes.
  const outputRef = useRef<{ sessionId: string; output: RunOutput } | null>(null);
  const outputFor = useCallback((sessionId: string) => {
    const current = outputRef.current;
    if (current?.sessionId === sessionId) return current.output;
    current?.output.stop();
    const output = watchRunOutput(client, sessionId);
    outputRef.current = { sessionId, output };
    return output;
  }, []);
  useEffect(
    () => () => {
      outputRef.current?.output.stop();
      outputRef.current = null;
    },
    [],
  );
  // The run's hook files go once it is over, also after a failed start.
  const cleaned = useRef<string | null>(null);
  useEffect(() => {
    const id = run.sessionId;
    if (!id || (run.phase !== 'ended' && run.phase !== 'failed') || cleaned.current === id) return;
    cleaned.current = id;
    invoke('cleanup_session_hooks', { sessionId: id }).catch(console.error);
    releaseRun(workstreamId, runHolder(id));
  }, [run.phase, run.sessionId, workstreamId]);
  // The list follows the newest event unless the user has scrolled up to read.
  const listRef = useRef<HTMLOListElement>(null);
  const following = useRef(true);
  useLayoutEffect(() => {
    const el = listRef.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [run.entries]);

  const detect = useCallback(async () => {
    setTools(null);
    setToolsError(null);
    try {
      const found = await invoke('detect_clis');
      setTools(found);
      setTool((current) => {
        if (found.some((t) => t.name === current && t.available)) return current;
        return found.find((t) => t.available)?.name ?? '';
      });
    } catch (error) {
      setTools([]);
      setToolsError(String(error));
    }
  }, []);

  useEffect(() => {
    void detect();
  }, [detect]);

  // A run of this workstream that the last load of the page left running.
  useEffect(() => {
    let gone = false;
    void programs.restored.then(() => {
      const left = programs.list().find((p) => p.carried && p.kind === 'agent' && p.headless && p.workstreamId === workstreamId);
      if (!gone && left) {
        outputFor(left.key);
        dispatch({ type: 'adopt', sessionId: left.key, tool: left.tool ?? 'agent', identity: left.identity });
        if (left.tool) setTool(left.tool);
      }
    });
    return () => {
      gone = true;
    };
  }, [workstreamId]);

  // The end of the raw output, for the reason of a failed run.
  const tail = useRef({ text: '', decoder: new TextDecoder() });
  const [reason, setReason] = useState<string | null>(null);
  const onBytes = useCallback((bytes: Uint8Array) => {
    const t = tail.current;
    const text = t.text + t.decoder.decode(bytes, { stream: true });
    t.text = text.length > TAIL ? text.slice(text.length - TAIL) : text;
  }, []);
  useEffect(() => {
    if (run.phase === 'ended' && !run.stopped && run.exitCode !== null && run.exitCode !== 0)
      setReason(runFailureReason(run.lastError, tail.current.text));
    else if (run.phase === 'starting') setReason(null);
  }, [run.phase, run.stopped, run.exitCode, run.lastError]);

  useEffect(() => {
    const stops: Array<() => Promise<void>> = [];
    let gone = false;
    const keep = (stop: () => Promise<void>) => (gone ? void stop() : stops.push(stop));
    listen('session-event', ({ payload }) => dispatch({ type: 'session-event', event: payload })).then(keep, console.error);
    listen('hook-event', ({ payload }) => dispatch({ type: 'hook-event', event: payload })).then(keep, console.error);
    return () => {
      gone = true;
      for (const stop of stops) void stop();
    };
  }, []);

  // The identity the run's session was started under: a follow-up goes on
  // under it whatever is chosen now (not recorded: under the chosen one).
  const recorded = run.phase !== 'idle' && identity.identities ? namedFrom(run.identity, identity.identities) : null;
  const chosenOption = identity.identities?.find((i) => i.id === identity.chosen) ?? null;
  const runIdentity =
    run.identity !== null && identity.identities === null
      ? 'loading'
      : recorded?.kind === 'identity' && recorded.name === null
        ? 'gone'
        : null;
  const followLine = recorded && run.tool === tool ? followUpLine(recorded, chosenOption) : null;
  const form = { folder, tool, prompt, tools, attachments: attachments.list.length, saving: attachments.saving, runIdentity } as const;
  const start = preparing ? { enabled: false, reason: 'Preparing the environment…' } : startControl(run, form);
  const follow = preparing ? { enabled: false, reason: 'Preparing the environment…' } : continueControl(run, form);
  const message = sendControl(run, form);
  const stop = stopControl(run);

  // A new run: a fresh session, or (followUp) the tool's last one continued.
  const launch = async (followUp: boolean) => {
    if (!(followUp ? follow : start).enabled) return;
    setSendError(null);
    setPreparing(true);
    const kept = followUp && recorded && recorded.kind !== 'unrecorded' ? recorded : null;
    const env = await (kept ? identity.prepareSession(tool, kept, 'follow-up') : identity.prepare(tool)).finally(() =>
      setPreparing(false),
    );
    if (env === null) return;
    const under = (kept ? resumeIdentityId(kept, null) : identity.chosen) ?? '';
    const sessionId = crypto.randomUUID();
    const files = attachments.list.map((a) => a.path);
    const names = attachments.list.map((a) => a.label);
    tail.current = { text: '', decoder: new TextDecoder() };
    outputFor(sessionId);
    dispatch({ type: 'start', sessionId, tool, identity: under, followUp: followUp ? { prompt, attachments: names } : undefined });
    markTaskUsed(workstreamId);
    if (files.length > 0) attachments.sent(runHolder(sessionId));
    if (followUp) setPrompt('');
    try {
      await invoke('spawn_agent', {
        workstreamId,
        sessionId,
        agentCli: tool,
        worktreePath: folder.trim(),
        prompt,
        env,
        continueSession: followUp,
        contextFiles: files,
        model: null,
        effort: null,
      });
      dispatch({ type: 'spawned' });
      // Kept with the run across a reload of the page.
      programs.note(sessionId, { identity: under });
    } catch (error) {
      dispatch({ type: 'spawn-failed', error: String(error) });
    }
  };

  // Into the running claude, which reads one stream-json message per line.
  const send = async () => {
    if (!message.enabled || !run.sessionId) return;
    setSendError(null);
    const sessionId = run.sessionId;
    const list = attachments.list;
    try {
      await invoke('agent_send_message', { ptySessionId: sessionId, prompt, attachments: payloads(list) });
      dispatch({ type: 'message-sent', prompt, attachments: list.map((a) => a.label) });
      if (list.length > 0) attachments.sent(runHolder(sessionId));
      setPrompt('');
    } catch (error) {
      setSendError(String(error));
    }
  };

  const end = async () => {
    if (!stop.enabled || !run.sessionId) return;
    dispatch({ type: 'stop' });
    try {
      await invoke('kill_agent', { sessionId: run.sessionId });
      dispatch({ type: 'stopped' });
    } catch (error) {
      dispatch({ type: 'stop-failed', error: String(error) });
    }
  };

  // Ctrl+Enter does what the panel offers first: send, continue, or start.
  const onPromptKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && e.ctrlKey) {
      e.preventDefault();
      if (primary === message) void send();
      else if (primary === follow) void launch(true);
      else if (primary === start) void launch(false);
    }
  };

  const active = isActive(run.phase);
  const canType = !active || (run.phase === 'running' && run.tool === 'claude');
  // The action Ctrl+Enter takes; its reason is shown when it cannot.
  const primary = run.phase === 'idle' ? start : !active ? (run.tool === tool ? follow : start) : canType ? message : stop;
  return (
    <section className="agent-run-panel" aria-label="Agent run" data-testid="agent-run-panel">
      <h2 className="section-title">Agent run</h2>
      <div className="agent-form">
        {fixed === undefined && <label>
          Folder
          <input
            type="text"
            value={folder}
            placeholder="/path/to/worktree"
            disabled={active}
            data-testid="agent-folder"
            onChange={(e) => setFolder(e.target.value)}
          />
        </label>}
        <label>
          Agent tool
          <select
            value={tool}
            disabled={active || tools === null || !tools.some((t) => t.available)}
            title={
              active
                ? 'Stop the agent before choosing another tool.'
                : tools === null
                  ? 'Looking for installed tools…'
                  : !tools.some((t) => t.available)
                    ? "No agent tool was found on your login shell's PATH."
                    : undefined
            }
            data-testid="agent-tool"
            onChange={(e) => setTool(e.target.value)}
          >
            {tools === null && <option value="">Looking for installed tools…</option>}
            {tools !== null && !tools.some((t) => t.available) && <option value="">No agent tool installed</option>}
            {tools?.map((t) => (
              <option key={t.name} value={t.name} disabled={!t.available} title={t.path ?? undefined}>
                {toolLabel(t)}
              </option>
            ))}
          </select>
        </label>
        <button type="button" onClick={() => void detect()} disabled={tools === null} data-testid="agent-tools-refresh"
          title={tools === null ? 'Looking for installed tools…' : 'Look for installed agent tools again'}>
          Refresh tools
        </button>
      </div>
      <IdentityPicker identity={identity} testId="agent-identity"
        disabled={active ? 'Stop the agent before choosing another identity.' : null} />
      {toolsError && <ErrorNotice detail={toolsError}>Could not look for agent tools.</ErrorNotice>}
      {tools !== null && !toolsError && !tools.some((t) => t.available) && (
        <p className="notice" data-testid="agent-no-tools">
          None of claude, codex, the Cursor agent or opencode was found on your login shell's PATH. Install one, then
          press Refresh tools.
        </p>
      )}
      <div className="agent-prompt-area" onDragOver={(e) => e.preventDefault()} onDrop={attachments.onDrop}
        data-testid="agent-prompt-box">
        <label className="agent-prompt">
          Prompt
          <textarea
            value={prompt}
            rows={3}
            placeholder={
              run.phase === 'idle'
                ? 'What should the agent do? Paste an image or drop files to attach them. (Ctrl+Enter starts it)'
                : 'A follow-up for the agent; paste an image or drop files to attach them. (Ctrl+Enter sends it)'
            }
            disabled={!canType}
            title={canType ? undefined : `${run.tool} takes no messages while it runs`}
            data-testid="agent-prompt"
            onChange={(e) => setPrompt(e.target.value)}
            onKeyDown={onPromptKey}
            onPaste={attachments.onPaste}
          />
        </label>
        <AttachmentChips attachments={attachments} testId="agent-attachments" />
      </div>
      <div className="agent-actions">
        <button type="button" onClick={() => void launch(false)} disabled={!start.enabled} title={start.reason}
          aria-describedby="agent-start-why" data-testid="agent-start">
          Start agent
        </button>
        {run.phase !== 'idle' && (
          <button type="button" onClick={() => void launch(true)} disabled={!follow.enabled} title={follow.reason}
            data-testid="agent-continue">
            Continue session
          </button>
        )}
        {active && run.tool === 'claude' && (
          <button type="button" onClick={() => void send()} disabled={!message.enabled} title={message.reason}
            data-testid="agent-send">
            Send to agent
          </button>
        )}
        <button type="button" onClick={() => void end()} disabled={!stop.enabled} title={stop.reason}
          data-testid="agent-stop">
          Stop agent
        </button>
        {!primary.enabled && (
          <span id="agent-start-why" className="agent-why">
            {primary.reason}
          </span>
        )}
      </div>
      {followLine && (
        <p className="hint" data-testid="agent-followup-identity">
          {followLine}
        </p>
      )}
      {sendError && (
        <ErrorNotice detail={sendError} testId="agent-send-error">
          The message did not reach the agent. Check that it still runs, then send again.
        </ErrorNotice>
      )}
      <p className={`agent-phase phase-${run.phase}`} aria-live="polite" data-testid="agent-phase">
        {phaseText(run)}
        {run.result && <span className="agent-result"> {run.result}</span>}
      </p>
      {reason && run.phase === 'ended' && (
        <div className="notice error agent-reason" role="alert" data-testid="agent-reason">
          <p>
            {run.tool} said: “{reason}”
          </p>
          {isAccountProblem(reason) && (
            <button type="button" data-testid="agent-open-accounts" title="Check or add the credentials the agent runs with"
              onClick={() => openPage('accounts')}>
              Open Accounts
            </button>
          )}
        </div>
      )}
      {run.error && (
        <ErrorNotice detail={run.error} testId="agent-error">
          {run.phase === 'failed' ? 'The agent could not be started.' : 'The agent could not be stopped.'}
        </ErrorNotice>
      )}
      {run.sessionId && (
        <div className="agent-session">
          <div className="agent-events">
            <h3 className="section-title">Session events</h3>
            {run.dropped > 0 && <p className="notice">{run.dropped} earlier events are no longer shown.</p>}
            {run.entries.length === 0 ? (
              <p className="notice">{active ? 'Waiting for the agent’s first event…' : 'The run sent no events.'}</p>
            ) : (
              <ol
                ref={listRef}
                className="agent-entries"
                role="log"
                aria-label="Session events"
                data-testid="agent-events"
                onScroll={(e) => {
                  const el = e.currentTarget;
                  following.current = isNearBottom(el.scrollHeight, el.scrollTop, el.clientHeight);
                }}
              >
                {run.entries.map((entry) => (
                  <EntryView key={entry.key} entry={entry} folder={folder} />
                ))}
              </ol>
            )}
          </div>
          <details className="agent-raw" data-testid="agent-raw">
            <summary>Raw output of {run.tool}</summary>
            <AgentOutputTerminal
              key={run.sessionId}
              sessionId={run.sessionId}
              output={outputFor(run.sessionId)}
              endNote={rawEndNote(run)}
              onBytes={onBytes}
            />
          </details>
        </div>
      )}
    </section>
  );
}

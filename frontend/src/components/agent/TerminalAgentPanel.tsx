import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import './TerminalAgentPanel.css';
import { useTerminalSession } from '../../hooks/useTerminalSession';
import { terminalAgentRequest, TOOL_LABELS, type AgentTool } from '../../lib/agentTerminal';
import type { TerminalWriter } from '../../lib/terminalWriter';
import { fillPaneHeight, mountXterm } from '../../lib/xtermView';
import { useSlashCommands } from '../../hooks/useSlashCommands';
import { PromptBox, sessionHolder } from './PromptBox';
import { TextField } from '../TextField';
import { IdentityPicker, useAgentIdentity } from './IdentityPicker';
import { identityFolders } from '../../lib/agentIdentity';
import { namedFrom, panelResumeLine, resumeIdentityId } from '../../lib/sessionIdentity';
import { invoke } from '../../lib/ipc';
import { TranscriptActions } from './TranscriptActions';
import { releaseRun } from './useAttachments';
import { useToolSessions, type ToolSessionIds } from './useToolSessions';

export interface TerminalAgentPanelProps {
  worktreePath: string;
  workstreamId?: string;
  tool: AgentTool;
  // The project whose slash commands the prompt box completes.
  projectPath?: string;
  // Told when a run starts or ends, so the host can hold what would end it.
  onRunningChange?: (running: boolean) => void;
  // The workstream's captured session ids, kept by a host that outlives a
  // switch of tools; without it the panel keeps its own.
  sessions?: ToolSessionIds;
}

// The environment is the identity's, secrets included: it goes to the core
// and nowhere else (not into the page's session ledger).
type Run = { start: number; resumeId: string | null; env: Record<string, string>; under: string | null };

// At most this much of the pane is kept under the terminal for the panel's
// follow-up box; the rest of the panel is reached by scrolling.
const FOLLOW_UP_RESERVE = 200;

// The running agent's terminal; mounted only while a run is asked for.
function AgentTerminal(props: {
  worktreePath: string;
  workstreamId: string;
  tool: AgentTool;
  run: Run;
  onSession: (id: string | null) => void;
  onExit: (code: number) => void;
  onError: (error: string) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<{ term: Terminal; writer: TerminalWriter } | null>(null);
  const { onSession, onExit, onError } = props;
  // Each press of Start or Resume mounts a new terminal (keyed by the run).
  const spawn = terminalAgentRequest(props.worktreePath, props.workstreamId, props.tool, props.run.resumeId, props.run.env);
  const session = useTerminalSession(
    spawn,
    {
      output: (bytes) => view.current?.writer.write(bytes),
      exit: (code) => onExit(code),
      error: (error) => onError(String(error)),
      started: (id) => onSession(id),
    },
    `agent:${props.workstreamId}`,
  );

  useEffect(() => () => onSession(null), [session, onSession]);

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    const mounted = mountXterm(element, session);
    view.current = { term: mounted.term, writer: mounted.writer };
    mounted.term.focus();
    return () => {
      view.current = null;
      mounted.dispose();
    };
  }, [session]);

  // The panel's controls take much of a small window: the terminal has the
  // pane's height less room for the follow-up box under it, and is scrolled
  // into view and focused when the run starts.
  useLayoutEffect(() => {
    const element = host.current;
    if (!element) return;
    const below = () => {
      let rest = 0;
      for (let n = element.nextElementSibling; n; n = n.nextElementSibling) rest += (n as HTMLElement).offsetHeight;
      return Math.min(rest, FOLLOW_UP_RESERVE);
    };
    const undo = fillPaneHeight(element, below, true);
    element.scrollIntoView({ block: 'nearest' });
    return undo;
  }, []);

  return <div className="terminal-panel" ref={host} data-testid="terminal-agent-terminal" />;
}

// Runs an agent tool interactively in a terminal, offers to resume it by
// the tool's own session id once captured, and takes follow-up messages.
export function TerminalAgentPanel({
  worktreePath: given,
  workstreamId = 'terminal-agent',
  tool,
  projectPath,
  onRunningChange,
  sessions: hosted,
}: TerminalAgentPanelProps) {
  // Without a workstream's worktree the folder is typed in.
  const [typed, setTyped] = useState('');
  const worktreePath = given || typed.trim();
  const [run, setRun] = useState<Run | null>(null);
  const [running, setRunning] = useState(false);
  const [ptySession, setPtySession] = useState<string | null>(null);
  const own = useToolSessions(workstreamId, false);
  const sessions = hosted ?? own;
  const toolSession = sessions.sessions[tool] ?? null;
  const identity = useAgentIdentity(workstreamId);
  const [preparing, setPreparing] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const label = TOOL_LABELS[tool];
  const identityKnown = identity.identities !== null;
  const chosenIdentity = identity.chosen;
  // The identity the saved session was started under: Resume runs it under
  // that one whatever is chosen now (unrecorded: under the chosen one).
  const recorded = toolSession && identity.identities ? namedFrom(sessions.identities[tool], identity.identities) : null;
  const sessionIdentity = recorded ? resumeIdentityId(recorded, chosenIdentity) : chosenIdentity;
  const chosenOption = identity.identities?.find((i) => i.id === chosenIdentity) ?? null;
  // Known deleted: Resume cannot run it under its own account.
  const gone = recorded?.kind === 'identity' && recorded.name === null;
  // Where the tool keeps the saved session under its identity: its
  // transcript is read there, as its resume finds it there.
  const [folders, setFolders] = useState<Record<string, string> | null>(null);
  useEffect(() => {
    if (!identityKnown) return;
    let live = true;
    void identityFolders(invoke, sessionIdentity, tool).then((found) => {
      if (live) setFolders(found);
    });
    return () => {
      live = false;
    };
  }, [identityKnown, sessionIdentity, tool]);
  const slash = useSlashCommands(projectPath, tool);
  const completion = projectPath ? { commands: slash.commands, error: slash.state === 'error' ? slash.error : undefined } : undefined;

  useEffect(() => onRunningChange?.(running), [running, onRunningChange]);

  // "Resuming…" lasts until the resumed session's terminal runs.
  const resumed = run?.resumeId;
  const resumedUnder = run?.under;
  useEffect(() => {
    if (ptySession && resumed) setStatus(`${label} is running (resumed session ${resumed}${resumedUnder ? ` under ${resumedUnder}` : ''}).`);
  }, [ptySession, resumed, resumedUnder, label]);

  // Once the agent has ended, the way to run it again has the focus and is
  // in view above its terminal: Resume when a session was captured.
  const startButton = useRef<HTMLButtonElement>(null);
  const resumeButton = useRef<HTMLButtonElement>(null);
  const [endedAt, setEndedAt] = useState(0);
  useEffect(() => {
    if (!endedAt) return;
    const next = resumeButton.current && !resumeButton.current.disabled ? resumeButton.current : startButton.current;
    next?.scrollIntoView({ block: 'center' });
    next?.focus();
  }, [endedAt]);

  // The files sent to a session stay until it ends.
  const ended = () => {
    if (ptySession) releaseRun(workstreamId, sessionHolder(ptySession));
  };

  const begin = async (resumeId: string | null) => {
    setError(null);
    setPreparing(true);
    setStatus(`Preparing the environment of ${label}…`);
    // A saved session resumes under the identity it was recorded with.
    const kept = resumeId && recorded && recorded.kind !== 'unrecorded' ? recorded : null;
    const env = await (kept ? identity.prepareSession(tool, kept) : identity.prepare(tool)).finally(() => setPreparing(false));
    if (env === null) {
      setStatus(null);
      return;
    }
    const under = kept ? resumeIdentityId(kept, null) : identity.chosen;
    const name = identity.identities?.find((i) => i.id === under)?.name ?? null;
    setStatus(resumeId ? `Resuming ${label} session ${resumeId}${name ? ` under ${name}` : ''}…` : `${label} is running.`);
    setRunning(true);
    sessions.started(tool, under);
    setRun({ start: Date.now(), resumeId, env, under: name });
  };
  const noFolder = !worktreePath ? 'Type the worktree folder first: the agent runs in it.' : null;

  return (
    <section className="terminal-agent-panel" aria-label={`${label} in a terminal`}>
      <h2>{label} in a terminal</h2>
      {!given && (
        <TextField
          label="Worktree folder"
          placeholder="/path/to/worktree"
          testId="terminal-agent-folder"
          value={typed}
          onChange={setTyped}
        />
      )}
      <IdentityPicker identity={identity} testId="terminal-agent-identity"
        disabled={running ? `Stop ${label} before choosing another identity.` : null} />
      <div className="actions">
        <button
          type="button"
          data-testid="terminal-agent-start"
          ref={startButton}
          onClick={() => void begin(null)}
          disabled={noFolder !== null || running || preparing}
          title={noFolder ?? (running ? `${label} is already running.` : preparing ? 'Preparing…' : `Start ${label} in this worktree`)}
        >
          Start {label}
        </button>
        <button
          type="button"
          data-testid="terminal-agent-resume"
          ref={resumeButton}
          onClick={() => void begin(toolSession)}
          // Until the identities are read, the one the session ran under is not known.
          disabled={!toolSession || running || preparing || noFolder !== null || !identityKnown || gone}
          title={
            !toolSession
              ? 'No session to resume yet: start the agent once, its session id is captured.'
              : running
                ? 'Stop the running agent first.'
                : !identityKnown
                  ? 'Loading identities…'
                  : gone
                    ? 'The identity this session ran under was deleted: start the agent afresh instead.'
                    : `Resume session ${toolSession}`
          }
        >
          Resume last session
        </button>
        <button
          type="button"
          data-testid="terminal-agent-stop"
          onClick={() => {
            ended();
            setRun(null);
            setRunning(false);
            setStatus('Stopped.');
          }}
          disabled={!running}
          title={running ? `Stop ${label}` : 'Nothing is running.'}
        >
          Stop {label}
        </button>
      </div>
      {noFolder && <p className="hint">{noFolder}</p>}
      {status && <p role="status">{status}</p>}
      {toolSession && (
        <p className="hint" data-testid="terminal-agent-captured">
          {label} session {toolSession} was saved: Resume last session continues it.
        </p>
      )}
      {/* While it runs, the status names the identity it runs under. */}
      {recorded && !running && (
        <p className="hint" data-testid="terminal-agent-resume-identity">
          {panelResumeLine(recorded, chosenOption)}
        </p>
      )}
      {error && (
        <div role="alert" className="error" data-testid="terminal-agent-error">
          <p>
            {label} could not start. Check that {label} is installed and on the login shell&apos;s PATH, then press Start {label}{' '}
            again.
          </p>
          <details>
            <summary>Details</summary>
            <pre>{error}</pre>
          </details>
        </div>
      )}
      {run ? (
        <AgentTerminal
          key={run.start}
          worktreePath={worktreePath}
          workstreamId={workstreamId}
          tool={tool}
          run={run}
          onSession={setPtySession}
          onExit={(code) => {
            ended();
            setRunning(false);
            const next = toolSession ? 'Resume last session continues it.' : `Start ${label} to run it again.`;
            setStatus(`${label} ended${code === 0 ? '' : ` with code ${code}`}. ${next}`);
            setEndedAt(Date.now());
          }}
          onError={(e) => {
            setRunning(false);
            setStatus(null);
            // A run that never started leaves no terminal behind.
            setRun(null);
            setError(e);
          }}
        />
      ) : (
        <p className="empty" data-testid="terminal-agent-idle">
          No agent is running. Press Start {label} to open it in a terminal here; its output appears below.
        </p>
      )}
      <PromptBox workstreamId={workstreamId} tool={tool} ptySessionId={ptySession} running={running} completion={completion} />
      <TranscriptActions tool={tool} worktreePath={worktreePath} sessionId={toolSession} running={running} captures={sessions.captures} env={folders} />
    </section>
  );
}

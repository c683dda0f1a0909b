import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import './RecoveryBanner.css';
import { invoke, listen } from '../../lib/ipc';
import type { SpawnRequest } from '../../lib/terminalSession';
import { lazyScreen } from '../LazyScreen';
import { TOOL_LABELS, type AgentTool } from '../../lib/agentTerminal';
import type { ProjectRow, Store, WorkstreamRow } from '../../lib/store';
import {
  canResume,
  checkpointChange,
  createRecovery,
  identityLine,
  interruptedBoard,
  resumeEnvironment,
  resumeRequest,
  type InterruptedWorkstream,
} from '../../lib/recovery';
import { envProblem, type AgentEnv } from '../../lib/agentIdentity';
import { vault } from '../../lib/pageVault';
import { openPage } from '../../layout/navigate';

// `accounts`: the vault is locked or lacks the key, mended on Accounts.
type Problem = { id: string; text: string; detail?: string; accounts?: boolean };
type Resumed = { w: InterruptedWorkstream; request: SpawnRequest; started: boolean; ended: number | null };

const ResumedTerminal = lazyScreen(() => import('./ResumedTerminal').then((m) => m.ResumedTerminal));

const when = (ms: number) => new Date(ms).toLocaleString();

// Workstreams the last run left running (it ended without its clean-up):
// each can be resumed, its worktree put back when it is missing and its
// agent tool's own session continued, or marked paused. Also keeps the tool
// session ids the agent views capture, and runs the checkpoint service only
// while some workstream is active.
export function RecoveryBanner({
  store,
  projects,
  workstreams,
  loading,
  reload,
}: {
  store: Store;
  projects: ProjectRow[];
  workstreams: WorkstreamRow[];
  loading: boolean;
  reload: () => Promise<unknown>;
}) {
  const recovery = useMemo(() => createRecovery(invoke), []);
  const list = useSyncExternalStore(interruptedBoard.subscribe, interruptedBoard.get);
  const [busy, setBusy] = useState<string | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [resumed, setResumed] = useState<Resumed[]>([]);
  // The tool and identity of each session resumed here, kept with the id
  // the tool answers for it.
  const resumedUnder = useRef(new Map<string, { tool: AgentTool; identityId: string | null }>());

  useEffect(() => {
    const stop = listen('session-id-captured', ({ payload }) => {
      const started = resumedUnder.current.get(payload.workstream_id);
      recovery.rememberToolSession(payload.workstream_id, payload.cli_session_id, started).catch(console.error);
    });
    return () => {
      stop.then((f) => f(), console.error);
    };
  }, [recovery]);

  // Started by the workspace at load; from then on follows the list.
  // One call at a time, so a stop never overtakes the start after it.
  const running = useRef(true);
  const queue = useRef<Promise<unknown>>(Promise.resolve());
  const inUse = workstreams.filter((w) => w.status === 'active').length;
  useEffect(() => {
    if (loading) return;
    const change = checkpointChange(running.current, inUse);
    if (!change) return;
    running.current = change === 'checkpoint_start';
    queue.current = queue.current.then(() => invoke(change)).catch(console.error);
  }, [loading, inUse]);

  const settle = async (id: string) => {
    interruptedBoard.drop(id);
    store.setInterrupted(interruptedBoard.get().map((w) => w.id));
    await reload();
  };

  const fail = (w: InterruptedWorkstream, text: string, e: unknown) => setProblem({ id: w.id, text, detail: String(e) });

  // Nothing starts when the identity's environment cannot be had: not
  // under another account, nor with a key missing.
  const refused = (w: InterruptedWorkstream, outcome: Exclude<AgentEnv, { kind: 'ready' }>) => {
    const name = w.identity.kind === 'identity' && w.identity.name ? w.identity.name : 'The identity this session ran under';
    const why = envProblem(outcome, name, 'banner');
    setProblem({
      id: w.id,
      text: outcome.kind === 'gone' ? `${why}` : `${w.name} was not resumed. ${why}`,
      detail: outcome.kind === 'failed' ? outcome.error : outcome.kind === 'uncredentialed' ? outcome.warning : undefined,
      accounts: outcome.kind === 'locked' || outcome.kind === 'missing' || outcome.kind === 'uncredentialed',
    });
  };

  const resume = async (w: InterruptedWorkstream) => {
    setBusy(w.id);
    setProblem(null);
    setNotice(null);
    const row = workstreams.find((x) => x.id === w.id);
    const project = row && projects.find((p) => p.id === row.projectId);
    try {
      if (!project) throw new Error(`No project is listed for ${w.name}.`);
      if ((await recovery.ensureWorktree(w, project.path)) === 'reopened') setNotice(`The worktree of ${w.name} was put back.`);
    } catch (e) {
      fail(w, `The worktree of ${w.name} could not be put back.`, e);
      setBusy(null);
      return;
    }
    if (!canResume(w)) {
      try {
        await recovery.resumed(w);
        setNotice(`${w.name} is active again. No agent session was saved for it, so no agent was started.`);
        await settle(w.id);
      } catch (e) {
        fail(w, `${w.name} could not be resumed.`, e);
      } finally {
        setBusy(null);
      }
      return;
    }
    const outcome = await resumeEnvironment({ invoke, vault }, w);
    const request = outcome.kind === 'ready' ? resumeRequest(w, outcome.env) : null;
    if (outcome.kind !== 'ready' || !request) {
      if (outcome.kind !== 'ready') refused(w, outcome);
      setBusy(null);
      return;
    }
    if (outcome.warnings.length > 0) setNotice((n) => [n, ...outcome.warnings].filter(Boolean).join(' '));
    resumedUnder.current.set(w.id, { tool: w.agentCli, identityId: w.identity.kind === 'identity' ? w.identity.id : null });
    // The terminal starts the session; it settles once the tool runs.
    setResumed((r) => [...r.filter((x) => x.w.id !== w.id), { w, request, started: false, ended: null }]);
  };

  const started = async (w: InterruptedWorkstream) => {
    setResumed((r) => r.map((x) => (x.w.id === w.id ? { ...x, started: true } : x)));
    try {
      await recovery.resumed(w);
      await settle(w.id);
    } catch (e) {
      fail(w, `${w.name} is running, but its checkpoints could not be turned on.`, e);
    } finally {
      setBusy(null);
    }
  };

  const pause = async (w: InterruptedWorkstream) => {
    setBusy(w.id);
    setProblem(null);
    setNotice(null);
    try {
      await recovery.markPaused(w.id);
      setNotice(`${w.name} is marked paused.`);
      await settle(w.id);
    } catch (e) {
      fail(w, `${w.name} could not be marked paused.`, e);
    } finally {
      setBusy(null);
    }
  };

  if (list.length === 0 && resumed.length === 0 && !notice && !problem) return null;

  return (
    <section className="recovery-banner" aria-label="Interrupted workstreams" data-testid="recovery-banner">
      {list.length > 0 && (
        <>
          <h2 className="section-title">
            {list.length === 1 ? 'A workstream was interrupted' : `${list.length} workstreams were interrupted`}
          </h2>
          <p className="hint">
            Vantorel ended without closing them (it crashed or was killed). Resume one to continue where it stopped, or mark it
            paused.
          </p>
          <ul className="recovery-list">
            {list.map((w) => {
              const resumable = canResume(w);
              const tool = w.agentCli ? TOOL_LABELS[w.agentCli] : 'the agent';
              const waiting = busy !== null && busy !== w.id ? 'Wait for the other workstream first.' : null;
              return (
                <li key={w.id} data-testid="recovery-item">
                  <div>
                    <strong>{w.name}</strong> <code>{w.branchName}</code>
                    <span className="hint"> · last seen running {when(w.lastHeartbeatAt)}</span>
                    <p className="hint">
                      {resumable
                        ? `Resume continues ${tool} session ${w.cliSessionId} in ${w.worktreePath}.`
                        : `No agent session was saved: Resume makes it active again without starting an agent.`}
                    </p>
                    {resumable && (
                      <p className="hint" data-testid="recovery-identity">
                        {identityLine(w)}
                      </p>
                    )}
                  </div>
                  <div className="head-actions">
                    <button type="button" data-testid="recovery-resume" disabled={busy !== null}
                      title={waiting ?? (busy === w.id ? 'Working…' : `Resume ${w.name}`)}
                      aria-label={`Resume ${w.name}`} onClick={() => void resume(w)}>
                      {busy === w.id ? 'Resuming…' : 'Resume'}
                    </button>
                    <button type="button" data-testid="recovery-pause" disabled={busy !== null}
                      title={waiting ?? (busy === w.id ? 'Working…' : `Mark ${w.name} paused`)}
                      aria-label={`Mark ${w.name} paused`} onClick={() => void pause(w)}>
                      Mark paused
                    </button>
                  </div>
                </li>
              );
            })}
          </ul>
        </>
      )}
      <div aria-live="polite">
        {notice && (
          <p className="notice" role="status" data-testid="recovery-notice">
            {notice}
          </p>
        )}
      </div>
      {problem && (
        <div className="notice error" role="alert" data-testid="recovery-error">
          {problem.text}
          {problem.accounts && (
            <button type="button" onClick={() => openPage('accounts')} data-testid="recovery-open-accounts">
              Open Accounts
            </button>
          )}
          {problem.detail !== undefined && (
            <details>
              <summary>Details</summary>
              <pre>{problem.detail}</pre>
            </details>
          )}
        </div>
      )}
      {resumed.map((item) => (
        <div key={item.w.id} className="recovery-resumed" data-testid="recovery-resumed">
          <div className="pane-head">
            <p className="hint">
              {item.ended !== null
                ? `${item.w.name}: the agent ended${item.ended === 0 ? '' : ` with code ${item.ended}`}.`
                : item.started
                  ? `${item.w.name}: resumed session ${item.w.cliSessionId}${
                      item.w.identity.kind === 'identity' ? ` under ${item.w.identity.name}` : ''
                    }`
                  : `${item.w.name}: resuming…`}
            </p>
            <button type="button" aria-label={`Close the resumed terminal of ${item.w.name}`}
              title={item.ended === null ? 'Ends the resumed agent and closes its terminal' : 'Close this terminal'}
              onClick={() => {
                resumedUnder.current.delete(item.w.id);
                setResumed((r) => r.filter((x) => x.w.id !== item.w.id));
              }}>
              Close
            </button>
          </div>
          <ResumedTerminal
            item={item}
            onStarted={() => void started(item.w)}
            onExit={(code) => setResumed((r) => r.map((x) => (x.w.id === item.w.id ? { ...x, ended: code } : x)))}
            onError={(e) => {
              resumedUnder.current.delete(item.w.id);
              setResumed((r) => r.filter((x) => x.w.id !== item.w.id));
              fail(item.w, `${item.w.name}'s agent could not be resumed.`, e);
              setBusy(null);
            }}
          />
        </div>
      ))}
    </section>
  );
}

import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../../lib/ipc';
import {
  agentEnvironment,
  envProblem,
  listIdentities,
  rememberIdentity,
  storedIdentity,
  type AgentEnv,
  type IdentityOption,
  type StartRoad,
} from '../../lib/agentIdentity';
import { sessionEnvironment, type SessionIdentity } from '../../lib/sessionIdentity';
import { useRefreshOnFocus } from '../../hooks/useRefreshOnFocus';
import { vault } from '../../lib/pageVault';
import { ErrorNotice } from '../NoticeLine';
import { openPage } from '../../layout/navigate';

interface Problem {
  text: string;
  // The vault is locked or lacks the key: Accounts is where both are mended.
  accounts: boolean;
  detail?: string;
}

export interface AgentIdentity {
  identities: IdentityOption[] | null;
  chosen: string | null;
  refresh(): Promise<void>;
  loadError: string | null;
  problem: Problem | null;
  warnings: string[];
  choose(id: string | null): void;
  // The environment to start `tool` with, or null when it must not start
  // (the reason is then shown by the picker).
  prepare(tool: string): Promise<Record<string, string> | null>;
  // The same for going on with a session recorded under `recorded` (none
  // or an identity), whatever is chosen now; `road` words the refusal.
  prepareSession(tool: string, recorded: SessionIdentity, road?: StartRoad): Promise<Record<string, string> | null>;
}

// Choices made since the page loaded, also for ids that have no row (the
// folder page): a view mounted again finds them.
const chosenHere = new Map<string, string | null>();
// Told the workstream id of each choice: the other view of it follows.
const choices = new EventTarget();

// The identity the workstream's agents run under, remembered in its row.
export function useAgentIdentity(workstreamId: string): AgentIdentity {
  const [identities, setIdentities] = useState<IdentityOption[] | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [warnings, setWarnings] = useState<string[]>([]);
  const picked = useRef(false);

  const refresh = useCallback(async () => {
    try {
      const list = await listIdentities(invoke);
      setIdentities(list);
      setLoadError(null);
      if (!picked.current) {
        picked.current = true;
        const stored = chosenHere.has(workstreamId) ? chosenHere.get(workstreamId)! : await storedIdentity(invoke, workstreamId);
        setChosen(stored && list.some((i) => i.id === stored) ? stored : null);
      } else {
        // The other agent view of the workstream may have chosen since; an
        // identity removed on the Accounts page is no choice any more.
        setChosen((now) => {
          const latest = chosenHere.has(workstreamId) ? chosenHere.get(workstreamId)! : now;
          return latest && list.some((i) => i.id === latest) ? latest : null;
        });
      }
    } catch (e) {
      setIdentities((now) => now ?? []);
      setLoadError(String(e));
    }
  }, [workstreamId]);
  useRefreshOnFocus(refresh);
  useEffect(() => {
    const follow = (e: Event) => {
      if ((e as CustomEvent<string>).detail === workstreamId) void refresh();
    };
    choices.addEventListener('chosen', follow);
    return () => choices.removeEventListener('chosen', follow);
  }, [refresh, workstreamId]);

  const nameOf = (id: string) => identities?.find((i) => i.id === id)?.name ?? 'The identity';

  // The environment when it may start; else the reason shown, and null.
  const settle = (outcome: AgentEnv, name: string, road: StartRoad): Record<string, string> | null => {
    if (outcome.kind === 'ready') {
      setWarnings(outcome.warnings);
      return outcome.env;
    }
    setWarnings(outcome.kind === 'locked' || outcome.kind === 'missing' ? outcome.warnings : []);
    setProblem({
      text: envProblem(outcome, name, road) ?? '',
      accounts: outcome.kind === 'locked' || outcome.kind === 'missing' || outcome.kind === 'uncredentialed',
      detail: outcome.kind === 'failed' ? outcome.error : outcome.kind === 'uncredentialed' ? outcome.warning : undefined,
    });
    // The list drops the deleted one and the choice falls back to None.
    if (outcome.kind === 'gone') void refresh();
    return null;
  };

  return {
    identities,
    chosen,
    refresh,
    loadError,
    problem,
    warnings,
    choose(id) {
      picked.current = true;
      chosenHere.set(workstreamId, id);
      setChosen(id);
      choices.dispatchEvent(new CustomEvent('chosen', { detail: workstreamId }));
      setProblem(null);
      setWarnings([]);
      rememberIdentity(invoke, workstreamId, id).catch((e) => setLoadError(String(e)));
    },
    async prepare(tool) {
      setProblem(null);
      const outcome = await agentEnvironment({ invoke, vault }, chosen, tool);
      return settle(outcome, nameOf(chosen ?? ''), 'start');
    },
    async prepareSession(tool, recorded, road = 'panel') {
      setProblem(null);
      const outcome = await sessionEnvironment({ invoke, vault }, recorded, tool);
      const name = recorded.kind === 'identity' && recorded.name ? recorded.name : 'The identity this session ran under';
      return settle(outcome, name, road);
    },
  };
}

function openAccounts() {
  openPage('accounts');
}

export function IdentityPicker({ identity, disabled, testId }: { identity: AgentIdentity; disabled?: string | null; testId: string }) {
  const { identities, chosen } = identity;
  const none = identities !== null && identities.length === 0;
  return (
    <div className="identity-picker" data-testid={testId}>
      <label>
        Identity{' '}
        <select
          value={chosen ?? ''}
          disabled={identities === null || !!disabled}
          title={
            disabled ??
            (identities === null
              ? 'Loading identities…'
              : none
                ? 'No identity yet: the agent uses its own login. Add one on the Accounts page.'
                : 'Whose keys the agent runs with; remembered for this workstream')
          }
          // Identities made on the Accounts page meanwhile are offered at once.
          onFocus={() => void identity.refresh()}
          onChange={(e) => identity.choose(e.target.value || null)}
          data-testid={`${testId}-select`}
        >
          {identities === null && <option value="">Loading identities…</option>}
          {identities !== null && <option value="">None (the tool’s own login)</option>}
          {identities?.map((i) => (
            <option key={i.id} value={i.id}>
              {i.name}
            </option>
          ))}
        </select>
      </label>
      {identity.loadError && <ErrorNotice detail={identity.loadError}>Identities could not be read or the choice saved.</ErrorNotice>}
      {identity.warnings.map((w) => (
        <p key={w} className="hint" role="status">
          {w}
        </p>
      ))}
      {identity.problem && (
        <ErrorNotice detail={identity.problem.detail} testId={`${testId}-problem`}>
          <p>{identity.problem.text}</p>
          {identity.problem.accounts && (
            <button type="button" onClick={openAccounts} data-testid={`${testId}-open-accounts`}>
              Open Accounts
            </button>
          )}
        </ErrorNotice>
      )}
    </div>
  );
}

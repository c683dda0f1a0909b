// The identity an agent of a workstream runs under, and the environment it
// gets from it: the core answers the variables with vault placeholders in
// place of secrets; the page swaps in the secrets from the unlocked vault and
// never hands on a placeholder.
import type { Invoke } from './commands';
import { MAIN_DB } from './accounts';
import { MissingSecretError, PLACEHOLDER, type Vault } from './plugins/vault';

export interface IdentityOption {
  id: string;
  name: string;
}

export async function listIdentities(invoke: Invoke): Promise<IdentityOption[]> {
  await invoke('plugin:sql|load', { db: MAIN_DB });
  const rows = await invoke('plugin:sql|select', {
    db: MAIN_DB,
    query: 'SELECT id, name FROM identities ORDER BY created_at, id',
    values: [],
  });
  return rows.map((r) => ({ id: String(r.id ?? ''), name: String(r.name ?? '') }));
}

// The workstream's own choice, else its project's default; null is None.
export async function storedIdentity(invoke: Invoke, workstreamId: string): Promise<string | null> {
  const rows = await invoke('plugin:sql|select', {
    db: MAIN_DB,
    query:
      'SELECT w.identity_id AS chosen, p.default_identity_id AS fallback FROM workstreams w ' +
      'LEFT JOIN projects p ON p.id = w.project_id WHERE w.id = $1',
    values: [workstreamId],
  });
  const row = rows[0];
  if (!row) return null;
  const pick = row.chosen ?? row.fallback;
  return typeof pick === 'string' && pick !== '' ? pick : null;
}

export async function rememberIdentity(invoke: Invoke, workstreamId: string, identityId: string | null): Promise<void> {
  await invoke('plugin:sql|execute', {
    db: MAIN_DB,
    query: 'UPDATE workstreams SET identity_id = $1 WHERE id = $2',
    values: [identityId, workstreamId],
  });
}

export type AgentEnv =
  | { kind: 'ready'; env: Record<string, string>; warnings: string[] }
  // Secrets are needed and the vault is not open: nothing may start.
  | { kind: 'locked'; variables: string[]; warnings: string[] }
  | { kind: 'missing'; variable: string; ref: string; warnings: string[] }
  // Deleted since it was chosen: the core would answer the tool's own login.
  | { kind: 'gone' }
  // Only for a resume: the identity gives the tool nothing to run under
  // (its credential for the tool was removed), so the tool's own login
  // would take its place. `warning` is the core's own note.
  | { kind: 'uncredentialed'; warning: string }
  | { kind: 'failed'; error: string };

export interface EnvDeps {
  invoke: Invoke;
  vault: Pick<Vault, 'isUnlocked' | 'resolveEnv'>;
}

// The environment for one start of `tool` under the identity (none: empty).
// Every start goes through here: the interactive agent's Start and Resume,
// the headless run, and the resume of a session a crash interrupted.
export async function agentEnvironment(deps: EnvDeps, identityId: string | null, tool: string): Promise<AgentEnv> {
  if (!identityId) return { kind: 'ready', env: {}, warnings: [] };
  let answer;
  try {
    // An id without its row has no credentials, which the core answers as
    // the tool's own login: another account, so nothing may start.
    const found = await deps.invoke('plugin:sql|select', {
      db: MAIN_DB,
      query: 'SELECT id FROM identities WHERE id = $1',
      values: [identityId],
    });
    if (found.length === 0) return { kind: 'gone' };
    answer = await deps.invoke('resolve_identity_env', { identityId, agentCli: tool, credentialId: null });
  } catch (error) {
    return { kind: 'failed', error: String(error) };
  }
  const warnings = answer.warnings;
  const secret = Object.entries(answer.env)
    .filter(([, value]) => value.startsWith(PLACEHOLDER))
    .map(([name]) => name);
  if (secret.length > 0 && !deps.vault.isUnlocked()) return { kind: 'locked', variables: secret, warnings };
  try {
    return { kind: 'ready', env: await deps.vault.resolveEnv(answer.env), warnings };
  } catch (error) {
    if (error instanceof MissingSecretError) return { kind: 'missing', variable: error.variable, ref: error.ref, warnings };
    return { kind: 'failed', error: String(error) };
  }
}

// The identity's variables for `tool` that hold no secret, such as the
// folder a login lives in: where the tool keeps its own session files, which
// the core looks in to read them again. No identity, or none readable: empty.
export async function identityFolders(invoke: Invoke, identityId: string | null, tool: string): Promise<Record<string, string>> {
  if (!identityId) return {};
  try {
    const answer = await invoke('resolve_identity_env', { identityId, agentCli: tool, credentialId: null });
    return Object.fromEntries(Object.entries(answer.env).filter(([, value]) => !value.startsWith(PLACEHOLDER)));
  } catch {
    return {};
  }
}

// The core's notes on an answer that sets nothing of the identity's: the
// tool then runs under its own login. A start goes on with the note shown;
// a resume must not.
const OWN_LOGIN = [/^No \S+ credential on this identity \u2014 using system default$/, /^Unknown auth type: /];

export function ownLoginWarning(warnings: string[]): string | null {
  return warnings.find((w) => OWN_LOGIN.some((re) => re.test(w))) ?? null;
}

// Where the agent is started from: a fresh start, the recovery banner's
// resume of an interrupted session, the panel's Resume last session, or the
// headless run's Continue session. All but a fresh start keep the identity
// the session ran under and are pressed again.
export type StartRoad = 'start' | 'banner' | 'panel' | 'follow-up';

// What the view says when an environment keeps the agent from starting.
export function envProblem(outcome: AgentEnv, identityName: string, road: StartRoad = 'start'): string | null {
  const resume = road !== 'start';
  const again = road === 'follow-up' ? 'press Continue session' : 'press Resume';
  const done = road === 'follow-up' ? 'continued' : 'resumed';
  switch (outcome.kind) {
    case 'ready':
      return null;
    case 'locked':
      return `${identityName} keeps its key in the secret vault, which is locked. Open Accounts, unlock the vault, then ${
        resume ? again : 'start the agent'
      } again.`;
    case 'missing':
      return `The vault holds no secret for ${outcome.variable} of ${identityName}. Add the key again on the Accounts page${
        resume ? `, then ${again} again.` : ', or choose None.'
      }`;
    case 'gone':
      if (road === 'banner')
        return `${identityName} was deleted, so the session was not resumed under another account. Mark it paused, then start its agent from the Interactive agent tab under the identity you choose.`;
      if (resume)
        return `${identityName} was deleted, so the session was not ${done} under another account. Start the agent afresh under the identity you choose.`;
      return `${identityName} was deleted, so the agent was not started under another account. Choose another identity, or None.`;
    case 'uncredentialed':
      return `${identityName} holds no credential this tool can run under any more, so the session was not ${done} under the tool’s own login in its place. Add the credential again on the Accounts page, then ${again} again.`;
    case 'failed':
      return `The environment of ${identityName} could not be read.`;
  }
}

// The identity a captured tool session was started under, and the
// environment a resume of it gets: that identity's and no other. A session
// belongs to its account (its files and its login are there), so a resume
// never falls back to the tool's own login, nor to the identity chosen now.
import { agentEnvironment, ownLoginWarning, type AgentEnv, type EnvDeps, type IdentityOption } from './agentIdentity';

// As a workstream row keeps it in cli_session_identity.
export type SessionIdentity =
  // A row written before the identity was kept with the session.
  | { kind: 'unrecorded' }
  | { kind: 'none' }
  // `name` is null when the identity was deleted since.
  | { kind: 'identity'; id: string; name: string | null };

// The column's value: NULL unrecorded, '' none, else the identity's id.
export function sessionIdentityOf(column: unknown, name: string | null): SessionIdentity {
  if (typeof column !== 'string') return { kind: 'unrecorded' };
  if (column === '') return { kind: 'none' };
  return { kind: 'identity', id: column, name };
}

// The same, named from the identities the page lists now.
export function namedFrom(column: unknown, identities: IdentityOption[]): SessionIdentity {
  const id = typeof column === 'string' ? column : '';
  return sessionIdentityOf(column, identities.find((i) => i.id === id)?.name ?? null);
}

// The environment a recorded session resumes with. Refused (no tool may
// start) when the identity is gone, its secret cannot be had, or it gives
// the tool nothing so that the tool's own login would take its place.
// Unrecorded or none: an empty one.
export async function sessionEnvironment(deps: EnvDeps, identity: SessionIdentity, tool: string): Promise<AgentEnv> {
  if (identity.kind !== 'identity') return { kind: 'ready', env: {}, warnings: [] };
  const outcome = await agentEnvironment(deps, identity.id, tool);
  if (outcome.kind !== 'ready') return outcome;
  const warning = ownLoginWarning(outcome.warnings);
  return warning === null ? outcome : { kind: 'uncredentialed', warning };
}

// The identity id a resume runs under (null: none); for an unrecorded
// session, the chosen one.
export function resumeIdentityId(recorded: SessionIdentity, chosen: string | null): string | null {
  if (recorded.kind === 'identity') return recorded.id;
  return recorded.kind === 'none' ? null : chosen;
}

const OWN_LOGIN = 'the tool’s own login';

// In words, which identity the panel's Resume uses, and plainly when that
// is not the one chosen in the panel now. `chosen`: null is None.
const notChosen = (chosen: IdentityOption | null) =>
  `${chosen ? `not under ${chosen.name}` : 'not with None'} chosen above: a session stays with the account it ran under.`;

export function panelResumeLine(recorded: SessionIdentity, chosen: IdentityOption | null): string {
  const not = notChosen(chosen);
  switch (recorded.kind) {
    case 'unrecorded':
      return `No identity was recorded with this session: it resumes under the identity chosen above (${
        chosen ? chosen.name : `None: ${OWN_LOGIN}`
      }).`;
    case 'none':
      return chosen
        ? `It ran with no identity and resumes the same way (${OWN_LOGIN}), ${not}`
        : `It ran with no identity and resumes the same way (${OWN_LOGIN}).`;
    case 'identity':
      if (recorded.name === null) return 'The identity it ran under was deleted: Resume will not start it under another account.';
      return chosen?.id === recorded.id
        ? `It resumes under the identity ${recorded.name}, as it ran.`
        : `It resumes under the identity ${recorded.name}, as it ran, ${not}`;
  }
}

// In words, which identity the headless run's Continue session uses, when
// that is not simply the one chosen now (null: nothing to say; a deleted
// one is told by the disabled button's reason).
export function followUpLine(recorded: SessionIdentity, chosen: IdentityOption | null): string | null {
  switch (recorded.kind) {
    case 'unrecorded':
      return null;
    case 'none':
      return chosen
        ? `The run had no identity, so Continue session goes on the same way (${OWN_LOGIN}), ${notChosen(chosen)}`
        : null;
    case 'identity':
      return recorded.name === null || chosen?.id === recorded.id
        ? null
        : `Continue session goes on under the identity ${recorded.name}, as the run did, ${notChosen(chosen)}`;
  }
}

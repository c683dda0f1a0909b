// Provider accounts as the settings page sees them: the tools' detected
// logins and AWS profiles, identities and their stored credentials, and
// each credential's validation. Secrets (keys, tokens) go only into the
// vault; the database row keeps the vault reference and the rest.
import type { Credential } from './credentials';
import type { Invoke } from './commands';
import type { SqlParam, SqlRow } from './records';

export const MAIN_DB = 'sqlite:vantorel.db';

// --- answers of the detection and validation commands ----------------------

export interface ClaudeDetection { detected: boolean; email: string | null; org_name: string | null }
export interface CodexDetection { detected: boolean; email: string | null; account_id: string | null }
export interface CursorDetection { detected: boolean; email: string | null }
export interface OpencodeDetection { detected: boolean; email: string | null; provider: string | null }
export interface AwsProfile { name: string; region: string | null }
export interface AwsProfileDetection { profiles: AwsProfile[] }
export interface AllDetections {
  claude: ClaudeDetection;
  codex: CodexDetection;
  cursor: CursorDetection;
  opencode: OpencodeDetection;
  aws: AwsProfileDetection;
}
export interface ConfigDirDetection {
  detected: boolean;
  provider: string;
  email: string | null;
  org_name: string | null;
  config_dir: string;
  error: string | null;
}
export interface ValidationResult {
  status: 'valid' | 'expired' | 'error';
  message: string;
  remediation: string | null;
  blocking: boolean;
}

// --- what the key form and the sign-in button hand over ---------------------

export type NewCredential = Credential;

export interface Identity { id: string; name: string }
export interface StoredCredential {
  id: string;
  identityId: string;
  provider: string;
  authType: string;
  displayName: string;
  configDir: string | null;
  awsProfileName: string | null;
  vaultRef: string;
  refreshVaultRef: string | null;
  tokenExpiresAtMs: number | null;
}

export interface AccountsDeps {
  invoke: Invoke;
  // Into the unlocked vault under `ref`; refused while it is locked.
  storeSecret: (ref: string, secret: string) => Promise<void>;
  newId: () => string;
  nowMs: () => number;
}

// The providers the credentials table accepts.
export const PROVIDERS = ['anthropic', 'openai', 'google', 'openrouter', 'bedrock', 'cursor', 'opencode'] as const;

const PROVIDER_NAMES: Record<string, string> = {
  anthropic: 'Anthropic',
  openai: 'OpenAI',
  google: 'Google',
  openrouter: 'OpenRouter',
  bedrock: 'AWS Bedrock',
  cursor: 'Cursor',
  opencode: 'opencode',
};

export function providerName(provider: string): string {
  return PROVIDER_NAMES[provider] ?? provider;
}

// --- detections as rows ------------------------------------------------------

export interface DetectedLogin {
  tool: 'claude' | 'codex' | 'cursor' | 'opencode';
  label: string;
  detected: boolean;
  account: string | null; // e-mail, organisation or account id, for display
  via?: string | null; // the provider an opencode login signs in with
  // The credential a detected login becomes; null where no check exists for it.
  provider: 'anthropic' | 'openai' | 'cursor' | null;
}

export type LoginTool = DetectedLogin['tool'];
export const LOGIN_TOOLS: readonly LoginTool[] = ['claude', 'codex', 'cursor', 'opencode'];
export interface ToolDetections {
  claude: ClaudeDetection;
  codex: CodexDetection;
  cursor: CursorDetection;
  opencode: OpencodeDetection;
}

const join = (...parts: Array<string | null>) => parts.filter((p): p is string => !!p).join(' · ') || null;

// One tool's detection as a row; each tool's record names the account differently.
export function loginOf<T extends LoginTool>(tool: T, d: ToolDetections[T]): DetectedLogin {
  switch (tool) {
    case 'claude': {
      const c = d as ClaudeDetection;
      return { tool, label: 'Claude Code', detected: c.detected, account: join(c.email, c.org_name), provider: 'anthropic' };
    }
    case 'codex': {
      const c = d as CodexDetection;
      return { tool, label: 'Codex CLI', detected: c.detected, account: join(c.email, c.account_id), provider: 'openai' };
    }
    case 'cursor': {
      const c = d as CursorDetection;
      return { tool, label: 'Cursor agent', detected: c.detected, account: c.email, provider: 'cursor' };
    }
    default: {
      const c = d as OpencodeDetection;
      return { tool, label: 'opencode', detected: c.detected, account: c.email, via: c.provider, provider: null };
    }
  }
}

export function detectedLogins(all: ToolDetections): DetectedLogin[] {
  return LOGIN_TOOLS.map((tool) => loginOf(tool, all[tool]));
}

export function loginStateText(l: DetectedLogin): string {
  if (!l.detected) return 'Not signed in';
  const who = l.account ? `Signed in as ${l.account}` : 'Signed in';
  return l.via ? `${who} with ${providerName(l.via)}` : who;
}

// --- database ---------------------------------------------------------------

async function execute(deps: AccountsDeps, query: string, values: SqlParam[]): Promise<void> {
  await deps.invoke('plugin:sql|execute', { db: MAIN_DB, query, values });
}

function text(row: SqlRow, key: string): string {
  const v = row[key];
  return typeof v === 'string' ? v : '';
}
function textOrNull(row: SqlRow, key: string): string | null {
  const v = row[key];
  return typeof v === 'string' ? v : null;
}
function numberOrNull(row: SqlRow, key: string): number | null {
  const v = row[key];
  return typeof v === 'number' ? v : null;
}

export async function loadAccounts(deps: AccountsDeps): Promise<{ identities: Identity[]; credentials: StoredCredential[] }> {
  await deps.invoke('plugin:sql|load', { db: MAIN_DB });
  const ids = await deps.invoke('plugin:sql|select', {
    db: MAIN_DB,
    query: 'SELECT id, name FROM identities ORDER BY created_at, id',
    values: [],
  });
  const creds = await deps.invoke('plugin:sql|select', {
    db: MAIN_DB,
    query:
      'SELECT id, identity_id, provider, auth_type, display_name, config_dir, aws_profile_name, ' +
      'vault_ref, refresh_vault_ref, token_expires_at ' +
      'FROM provider_credentials ORDER BY created_at, id',
    values: [],
  });
  return {
    identities: ids.map((r) => ({ id: text(r, 'id'), name: text(r, 'name') })),
    credentials: creds.map((r) => ({
      id: text(r, 'id'),
      identityId: text(r, 'identity_id'),
      provider: text(r, 'provider'),
      authType: text(r, 'auth_type'),
      displayName: text(r, 'display_name'),
      configDir: textOrNull(r, 'config_dir'),
      awsProfileName: textOrNull(r, 'aws_profile_name'),
      vaultRef: text(r, 'vault_ref'),
      refreshVaultRef: textOrNull(r, 'refresh_vault_ref'),
      tokenExpiresAtMs: numberOrNull(r, 'token_expires_at'),
    })),
  };
}

export async function createIdentity(deps: AccountsDeps, name: string): Promise<Identity> {
  const trimmed = name.trim();
  if (trimmed === '') throw new Error('Give the identity a name.');
  const id = deps.newId();
  const now = deps.nowMs();
  await execute(deps, 'INSERT INTO identities (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)', [id, trimmed, now, now]);
  return { id, name: trimmed };
}

export async function deleteCredential(deps: AccountsDeps, credentialId: string): Promise<void> {
  await execute(deps, 'DELETE FROM provider_credentials WHERE id = ?', [credentialId]);
}

interface CredentialRow {
  provider: string;
  authType: 'api_key' | 'codex_oauth' | 'detected' | 'aws_profile';
  vaultRef?: string;
  refreshVaultRef?: string | null;
  orgId?: string | null;
  displayName: string;
  awsProfileName?: string | null;
  awsRegion?: string | null;
  tokenExpiresAtMs?: number | null;
  configDir?: string | null;
}

export const INSERT_CREDENTIAL =
  'INSERT INTO provider_credentials (id, identity_id, provider, auth_type, vault_ref, refresh_vault_ref, org_id, ' +
  'display_name, aws_profile_name, aws_region, token_expires_at, config_dir, created_at, updated_at) ' +
  'VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)';

async function insertCredential(deps: AccountsDeps, id: string, identityId: string, row: CredentialRow): Promise<string> {
  const now = deps.nowMs();
  await execute(deps, INSERT_CREDENTIAL, [
    id,
    identityId,
    row.provider,
    row.authType,
    row.vaultRef ?? '',
    row.refreshVaultRef ?? null,
    row.orgId ?? null,
    row.displayName,
    row.awsProfileName ?? null,
    row.awsRegion ?? null,
    row.tokenExpiresAtMs ?? null,
    row.configDir ?? null,
    now,
    now,
  ]);
  return id;
}

export function vaultRef(credentialId: string, part: 'api_key' | 'access_token' | 'refresh_token'): string {
  return `credential:${credentialId}:${part}`;
}

// Stores a finished credential of the key form or the sign-in button: the
// secrets into the vault first (so no row ever names a missing secret), then
// the row with their references. The expiry is kept in milliseconds.
export async function saveCredential(deps: AccountsDeps, identityId: string, c: NewCredential): Promise<string> {
  if (!(PROVIDERS as readonly string[]).includes(c.provider)) throw new Error(`Unknown provider "${c.provider}".`);
  const id = deps.newId();
  if (c.kind === 'api_key') {
    if (c.apiKey.trim() === '') throw new Error('The API key is empty.');
    const ref = vaultRef(id, 'api_key');
    await deps.storeSecret(ref, c.apiKey);
    return insertCredential(deps, id, identityId, {
      provider: c.provider,
      authType: 'api_key',
      vaultRef: ref,
      displayName: `${providerName(c.provider)} API key`,
    });
  }
  if (c.expiresAtMs !== null && (!Number.isInteger(c.expiresAtMs) || c.expiresAtMs < 1e12)) {
    // Seconds would always read as expired.
    throw new Error('The sign-in expiry must be given in milliseconds.');
  }
  const access = vaultRef(id, 'access_token');
  await deps.storeSecret(access, c.accessToken);
  let refresh: string | null = null;
  if (c.refreshToken) {
    refresh = vaultRef(id, 'refresh_token');
    await deps.storeSecret(refresh, c.refreshToken);
  }
  return insertCredential(deps, id, identityId, {
    provider: 'openai',
    authType: 'codex_oauth',
    vaultRef: access,
    refreshVaultRef: refresh,
    orgId: c.accountId,
    displayName: c.email ? `OpenAI (${c.email})` : 'OpenAI account',
    tokenExpiresAtMs: c.expiresAtMs,
  });
}

// A login an agent tool already holds: no secret is copied, the tool's own
// file is checked each time.
export async function attachDetectedLogin(
  deps: AccountsDeps,
  identityId: string,
  login: { provider: 'anthropic' | 'openai' | 'cursor'; label: string; account: string | null; configDir?: string | null },
): Promise<string> {
  return insertCredential(deps, deps.newId(), identityId, {
    provider: login.provider,
    authType: 'detected',
    displayName: login.account ? `${login.label} (${login.account})` : login.label,
    configDir: login.configDir ?? null,
  });
}

export async function attachAwsProfile(deps: AccountsDeps, identityId: string, profile: AwsProfile): Promise<string> {
  return insertCredential(deps, deps.newId(), identityId, {
    provider: 'bedrock',
    authType: 'aws_profile',
    displayName: `AWS profile ${profile.name}`,
    awsProfileName: profile.name,
    awsRegion: profile.region,
  });
}

// --- validation as words ------------------------------------------------------

export function statusLabel(r: ValidationResult): string {
  switch (r.status) {
    case 'valid':
      return 'Working';
    case 'expired':
      return 'Needs sign-in';
    default:
      return 'Could not check';
  }
}

export function authTypeLabel(authType: string): string {
  switch (authType) {
    case 'api_key':
      return 'API key';
    case 'codex_oauth':
      return 'OpenAI sign-in';
    case 'detected':
      return 'Existing tool login';
    case 'aws_profile':
      return 'AWS profile';
    default:
      return authType;
  }
}

// --- OpenAI sign-in expiry and refresh -----------------------------------------

// The credential check calls a sign-in "expired" within five minutes of its
// expiry; the refresh is offered a little earlier so it can be done in time.
export const REFRESH_WINDOW_MS = 15 * 60 * 1000;

export type SignInExpiry =
  | { state: 'not-oauth' }
  | { state: 'fresh'; expiresAtMs: number }
  | { state: 'soon'; expiresAtMs: number; minutesLeft: number }
  | { state: 'expired'; expiresAtMs: number | null };

export function signInExpiry(c: Pick<StoredCredential, 'authType' | 'tokenExpiresAtMs'>, nowMs: number): SignInExpiry {
  if (c.authType !== 'codex_oauth') return { state: 'not-oauth' };
  const at = c.tokenExpiresAtMs;
  // No expiry, or one stored in seconds, is judged expired by the check too.
  if (at === null || at < 1e12 || at <= nowMs) return { state: 'expired', expiresAtMs: at };
  if (at - nowMs <= REFRESH_WINDOW_MS) return { state: 'soon', expiresAtMs: at, minutesLeft: Math.ceil((at - nowMs) / 60000) };
  return { state: 'fresh', expiresAtMs: at };
}

export function expiryText(e: SignInExpiry): string | null {
  switch (e.state) {
    case 'soon':
      return `The sign-in expires in ${e.minutesLeft} minute${e.minutesLeft === 1 ? '' : 's'}.`;
    case 'expired':
      return e.expiresAtMs === null ? 'The sign-in has no expiry saved.' : 'The sign-in has expired.';
    default:
      return null;
  }
}

// Why "Refresh sign-in" cannot be pressed, or null when it can.
export function refreshBlocker(c: Pick<StoredCredential, 'refreshVaultRef'>, vaultUnlocked: boolean, busy: boolean): string | null {
  if (busy) return 'Refreshing the sign-in…';
  if (!c.refreshVaultRef) return 'This sign-in kept no refresh token. Sign in with OpenAI again below.';
  if (!vaultUnlocked) return 'Unlock the vault below first: the refresh token is kept there.';
  return null;
}

export interface RefreshDeps extends AccountsDeps {
  // The secret under `ref`, or null when the vault holds none.
  readSecret: (ref: string) => Promise<string | null>;
}

export class RefreshError extends Error {
  constructor(message: string, readonly details: string | null) {
    super(message);
  }
}

export const UPDATE_SIGN_IN =
  'UPDATE provider_credentials SET vault_ref = ?, refresh_vault_ref = ?, token_expires_at = ?, updated_at = ? WHERE id = ?';

// Redeems the stored refresh token: the new access token replaces the old
// one under the same vault reference, a rotated refresh token replaces the
// old refresh token, and the row keeps only the references and the expiry
// (the command answers seconds, the row holds milliseconds).
export async function refreshSignIn(deps: RefreshDeps, c: StoredCredential): Promise<{ expiresAtMs: number | null }> {
  if (c.authType !== 'codex_oauth') throw new RefreshError('Only an OpenAI sign-in can be refreshed.', null);
  if (!c.refreshVaultRef) throw new RefreshError('This sign-in kept no refresh token. Sign in with OpenAI again.', null);
  const refreshToken = await deps.readSecret(c.refreshVaultRef);
  if (!refreshToken) throw new RefreshError('The vault holds no refresh token for this sign-in. Sign in with OpenAI again.', null);
  const r = await deps.invoke('refresh_openai_token', { refreshToken });
  if (!r.success || !r.access_token) throw new RefreshError(refreshFailureText(r.error), r.error);
  const access = c.vaultRef || vaultRef(c.id, 'access_token');
  await deps.storeSecret(access, r.access_token);
  let refreshRef: string = c.refreshVaultRef;
  if (r.refresh_token) {
    refreshRef = vaultRef(c.id, 'refresh_token');
    await deps.storeSecret(refreshRef, r.refresh_token);
  }
  const expiresAtMs = r.expires_at === null ? null : r.expires_at * 1000;
  await execute(deps, UPDATE_SIGN_IN, [access, refreshRef, expiresAtMs, deps.nowMs(), c.id]);
  return { expiresAtMs };
}

export function refreshFailureText(error: string | null): string {
  if (error === null) return 'OpenAI answered without a new access token. Sign in with OpenAI again.';
  if (/^Refresh failed \((400|401|403)\b/.test(error))
    return 'OpenAI no longer accepts the saved sign-in. Sign in with OpenAI again.';
  if (error.startsWith('Refresh failed (')) return 'OpenAI could not refresh the sign-in just now. Try again in a moment.';
  if (error.startsWith('Refresh request failed')) return 'Could not reach OpenAI. Check the connection and try again.';
  return 'OpenAI answered something that could not be read. Try again, or sign in with OpenAI again.';
}

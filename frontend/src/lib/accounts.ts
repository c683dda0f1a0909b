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
  // The credential a detected login becomes; null where no check exists for it.
  provider: 'anthropic' | 'openai' | 'cursor' | null;
}

export function detectedLogins(all: AllDetections): DetectedLogin[] {
  const join = (...parts: Array<string | null>) => parts.filter((p): p is string => !!p).join(' · ') || null;
  return [
    { tool: 'claude', label: 'Claude Code', detected: all.claude.detected, account: join(all.claude.email, all.claude.org_name), provider: 'anthropic' },
    { tool: 'codex', label: 'Codex CLI', detected: all.codex.detected, account: join(all.codex.email, all.codex.account_id), provider: 'openai' },
    { tool: 'cursor', label: 'Cursor agent', detected: all.cursor.detected, account: all.cursor.email, provider: 'cursor' },
    { tool: 'opencode', label: 'opencode', detected: all.opencode.detected, account: join(all.opencode.email, all.opencode.provider), provider: null },
  ];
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
      'SELECT id, identity_id, provider, auth_type, display_name, config_dir, aws_profile_name ' +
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

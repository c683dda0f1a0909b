// Adding a provider credential: a pasted API key (checked, its models
// listed) or an OpenAI sign-in in the browser. The records mirror the core's
// answers; the finished credential is what the settings page stores.

export interface ApiKeyValidation {
  valid: boolean;
  models: string[];
  error: string | null;
}
export interface ProviderModel {
  provider: string;
  model_id: string;
  display_name: string;
}
export interface FetchModelsResult {
  models: ProviderModel[];
  error: string | null;
}
export interface OAuthResult {
  success: boolean;
  email: string | null;
  access_token: string | null;
  refresh_token: string | null;
  expires_at: number | null; // seconds
  error: string | null;
}
export interface OAuthRefreshResult {
  success: boolean;
  access_token: string | null;
  expires_at: number | null;
  error: string | null;
  refresh_token?: string;
}

export type Credential =
  | { kind: 'api_key'; provider: string; apiKey: string }
  | {
      kind: 'oauth';
      provider: 'openai';
      accessToken: string;
      refreshToken: string | null;
      idToken: string | null;
      expiresAtMs: number | null;
      email: string | null;
      accountId: string | null;
    };

export const KEY_PROVIDERS = [
  { id: 'openai', label: 'OpenAI' },
  { id: 'anthropic', label: 'Anthropic' },
  { id: 'google', label: 'Google Gemini' },
  { id: 'openrouter', label: 'OpenRouter' },
] as const;
export type KeyProvider = (typeof KEY_PROVIDERS)[number]['id'];

// The provider a pasted key belongs to, told by its prefix; null when the
// prefix names none.
export function guessProvider(apiKey: string): KeyProvider | null {
  const key = apiKey.trim();
  if (key.startsWith('sk-ant-')) return 'anthropic';
  if (key.startsWith('sk-or-')) return 'openrouter';
  if (key.startsWith('AIza')) return 'google';
  if (key.startsWith('sk-')) return 'openai';
  return null;
}

export function providerLabel(id: string): string {
  return KEY_PROVIDERS.find((p) => p.id === id)?.label ?? id;
}

// Only these two list models with display names; the others show the ids
// the key check returned.
export const hasModelList = (provider: string) => provider === 'openai' || provider === 'anthropic';

// Why "Validate" cannot be pressed yet, or null when it can.
export function validateBlocker(apiKey: string, busy: boolean): string | null {
  if (busy) return 'Checking the key…';
  if (apiKey.trim() === '') return 'Paste an API key first.';
  return null;
}

export type KeyCheck =
  | { state: 'idle' }
  | { state: 'checking' }
  | { state: 'rejected'; text: string }
  | { state: 'accepted'; models: Array<{ id: string; name: string }>; note: string | null };

// The key check's answer (and, when there is one, the model list's) in words.
export function describeKeyCheck(
  provider: string,
  check: ApiKeyValidation,
  listed: FetchModelsResult | null,
): KeyCheck {
  const label = providerLabel(provider);
  if (!check.valid) {
    const status = check.error?.match(/^API returned status (\d{3})/);
    if (status && (status[1] === '401' || status[1] === '403'))
      return { state: 'rejected', text: `${label} did not accept this key. Check that it was copied whole.` };
    if (status) return { state: 'rejected', text: `${label} answered ${status[1]}. Try again in a moment.` };
    return { state: 'rejected', text: `Could not reach ${label}. Check your connection and try again.` };
  }
  let models = check.models.map((id) => ({ id, name: id }));
  let note: string | null = check.error ? 'The key works, but its model list could not be read.' : null;
  if (listed && listed.error === null) {
    models = listed.models.map((m) => ({ id: m.model_id, name: m.display_name || m.model_id }));
  } else if (listed && listed.error !== null && !note) {
    note = 'The key works; the model names could not be loaded, so the identifiers are shown.';
  }
  if (models.length === 0 && !note) note = 'The key works, but it lists no chat models.';
  return { state: 'accepted', models, note };
}

export function apiKeyCredential(provider: string, apiKey: string): Credential {
  return { kind: 'api_key', provider, apiKey };
}

// The sign-in's answer as a stored credential; the core's expiry is in
// seconds, the store's in milliseconds.
export function oauthCredential(r: OAuthResult): Credential | null {
  if (!r.success || !r.access_token) return null;
  return {
    kind: 'oauth',
    provider: 'openai',
    accessToken: r.access_token,
    refreshToken: r.refresh_token,
    idToken: null,
    expiresAtMs: r.expires_at === null ? null : r.expires_at * 1000,
    email: r.email,
    accountId: null,
  };
}

export function signInFailureText(error: string | null): string {
  if (!error) return 'The sign-in did not give an access token. Try again.';
  if (error.startsWith('Failed to start callback server'))
    return 'Another sign-in is still waiting. Finish or close it, then try again.';
  if (error.startsWith('Failed to open browser')) return 'The browser could not be opened. Check that a default browser is set.';
  if (error === 'OAuth timed out or was cancelled') return 'The sign-in was not finished within 5 minutes. Try again.';
  if (error === 'access_denied') return 'The sign-in was cancelled in the browser.';
  return 'The sign-in did not complete. Try again.';
}

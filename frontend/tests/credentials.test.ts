import { describe, expect, it } from 'vitest';
import {
  apiKeyCredential,
  describeKeyCheck,
  guessProvider,
  oauthCredential,
  signInFailureText,
  validateBlocker,
  type OAuthResult,
} from '../src/lib/credentials';

const signedIn: OAuthResult = {
  success: true,
  email: 'dev@example.com',
  access_token: 'sk-x',
  refresh_token: 'rt',
  expires_at: 1_700_000_000,
  error: null,
};

describe('credential records', () => {
  it('turns a sign-in into the stored shape with the expiry in milliseconds', () => {
    expect(oauthCredential(signedIn)).toEqual({
      kind: 'oauth',
      provider: 'openai',
      accessToken: 'sk-x',
      refreshToken: 'rt',
      idToken: null,
      expiresAtMs: 1_700_000_000_000,
      email: 'dev@example.com',
      accountId: null,
    });
    expect(oauthCredential({ ...signedIn, expires_at: null })).toMatchObject({ expiresAtMs: null });
    expect(oauthCredential({ ...signedIn, success: false, access_token: null, error: 'x' })).toBeNull();
    expect(apiKeyCredential('anthropic', 'k')).toEqual({ kind: 'api_key', provider: 'anthropic', apiKey: 'k' });
  });

  it('explains why Validate is disabled', () => {
    expect(validateBlocker('', false)).toBe('Paste an API key first.');
    expect(validateBlocker('   ', false)).toBe('Paste an API key first.');
    expect(validateBlocker('sk', true)).toBe('Checking the key…');
    expect(validateBlocker('sk', false)).toBeNull();
  });

  it('describes key checks in words, never the raw error', () => {
    const cases: Array<[Parameters<typeof describeKeyCheck>, unknown]> = [
      [['openai', { valid: false, models: [], error: 'API returned status 401 Unauthorized' }, null],
        { state: 'rejected', text: 'OpenAI did not accept this key. Check that it was copied whole.' }],
      [['google', { valid: false, models: [], error: 'API returned status 429 Too Many Requests' }, null],
        { state: 'rejected', text: 'Google Gemini answered 429. Try again in a moment.' }],
      [['openrouter', { valid: false, models: [], error: 'Request failed: Timeout was reached' }, null],
        { state: 'rejected', text: 'Could not reach OpenRouter. Check your connection and try again.' }],
      [['google', { valid: true, models: ['gemini-pro'], error: null }, null],
        { state: 'accepted', models: [{ id: 'gemini-pro', name: 'gemini-pro' }], note: null }],
      [['anthropic', { valid: true, models: ['c-1'], error: null },
        { models: [{ provider: 'anthropic', model_id: 'c-1', display_name: 'Claude One' }], error: null }],
        { state: 'accepted', models: [{ id: 'c-1', name: 'Claude One' }], note: null }],
      [['openai', { valid: true, models: ['o3'], error: null }, { models: [], error: 'OpenAI request failed: x' }],
        { state: 'accepted', models: [{ id: 'o3', name: 'o3' }], note: 'The key works; the model names could not be loaded, so the identifiers are shown.' }],
      [['openai', { valid: true, models: [], error: 'Key valid but failed to parse models: x' }, null],
        { state: 'accepted', models: [], note: 'The key works, but its model list could not be read.' }],
      [['openai', { valid: true, models: [], error: null }, null],
        { state: 'accepted', models: [], note: 'The key works, but it lists no chat models.' }],
    ];
    for (const [args, want] of cases) expect(describeKeyCheck(...args)).toEqual(want);
  });

  it('says what to do after a failed sign-in', () => {
    expect(signInFailureText('Failed to start callback server: Address already in use')).toMatch(/Another sign-in/);
    expect(signInFailureText('Failed to open browser: x')).toMatch(/browser could not be opened/);
    expect(signInFailureText('OAuth timed out or was cancelled')).toMatch(/5 minutes/);
    expect(signInFailureText('State mismatch')).toBe('The sign-in did not complete. Try again.');
    expect(signInFailureText(null)).toMatch(/no|did not/i);
  });
});

// An sk-ant-… key was checked against the default provider, OpenAI.
describe('the provider of a pasted key', () => {
  it.each([
    ['sk-ant-api03-abc', 'anthropic'],
    ['  sk-ant-api03-abc\n', 'anthropic'],
    ['sk-or-v1-abc', 'openrouter'],
    ['AIzaSyA-abc', 'google'],
    ['sk-proj-abc', 'openai'],
    ['sk-abc', 'openai'],
    ['abc', null],
    ['', null],
  ])('%j belongs to %s', (key, provider) => {
    expect(guessProvider(key)).toBe(provider);
  });
});

import { describe, expect, it } from 'vitest';
import {
  bedrockBlocker,
  bedrockErrorWords,
  cursorLoginErrorWords,
  downloadUpdate,
  editorSettingsFacts,
  editorSettingsSource,
  filterModels,
  healthSummary,
  healthWords,
  recheckText,
} from '../src/lib/settings';
import type { DetectedLogin } from '../src/lib/accounts';
import type { EditorSettings, Invoke } from '../src/lib/commands';
import { defaultSettings } from '../src/lib/files';

describe('editor settings in words', () => {
  const base: EditorSettings = defaultSettings;
  it.each([
    [base, '4 spaces', 'No'],
    [{ ...base, insert_spaces: false, tab_size: 8, word_wrap: true }, 'Tabs, 8 columns wide', 'Yes'],
  ])('%o', (s, indentation, wrap) => {
    const facts = Object.fromEntries(editorSettingsFacts(s).map((f) => [f.label, f.value]));
    expect(facts.Indentation).toBe(indentation);
    expect(facts['Wrap long lines']).toBe(wrap);
  });
  it.each([
    ['cursor', "Read from Cursor's user settings. The file editor uses them; change them in Cursor."],
    ['vscode', "Read from VS Code's user settings. The file editor uses them; change them in VS Code."],
    [
      'none',
      'No Cursor or VS Code user settings could be read, so the defaults apply. A settings file with comments or trailing commas is not read. The file editor uses these.',
    ],
  ] as const)('source %s', (from, text) => {
    expect(editorSettingsSource({ ...base, detected_from: from })).toBe(text);
  });
});

describe('health in words', () => {
  const h = { version: '0.1.9', platform: 'linux', plugins_loaded: ['sql', 'vault', 'http', 'telepathy'] };
  it('names the platform and each service, an unknown one by its own name', () => {
    const w = healthWords(h, '0.1.9');
    expect(w.platform).toBe('Linux');
    expect(w.services.map((s) => s.name)).toEqual(['Database', 'Secret vault', 'Web requests', 'telepathy']);
    expect(w.versionNote).toBeNull();
    expect(healthSummary(w, h.version)).toBe('Vantorel 0.1.9 is running on Linux with 4 services available.');
  });
  it.each([
    ['macos', 'macOS'],
    ['windows', 'Windows'],
    ['plan9', 'plan9'],
  ])('platform %s reads %s', (platform, text) => {
    expect(healthWords({ ...h, platform }, null).platform).toBe(text);
  });
  it('tells a core version that differs from the window, and nothing while the window version is unknown', () => {
    expect(healthWords(h, '0.2.0').versionNote).toBe(
      'The core reports version 0.1.9, the window 0.2.0. Restart the application to use one version.',
    );
    expect(healthWords(h, null).versionNote).toBeNull();
  });
  it('counts one service in the singular', () => {
    expect(healthSummary(healthWords({ ...h, plugins_loaded: ['sql'] }, null), '1.0.0')).toBe(
      'Vantorel 1.0.0 is running on Linux with 1 service available.',
    );
  });
});

describe('bedrockBlocker', () => {
  it.each([
    ['dev', 'eu-west-1', false, null],
    ['', 'eu-west-1', false, null], // an unnamed profile is still a profile
    [null, 'eu-west-1', false, 'Choose an AWS profile first.'],
    ['dev', '   ', false, 'Type a region first, for example us-east-1.'],
    ['dev', 'eu-west-1', true, 'Asking AWS for the models…'],
  ])('profile %o region %o busy %o', (profile, region, busy, why) => {
    expect(bedrockBlocker(profile, region, busy)).toBe(why);
  });
});

describe('bedrockErrorWords', () => {
  it.each([
    ['Failed to run AWS CLI: No such file or directory', 'The AWS command-line program (aws) could not be started. Install it and make sure it is on PATH.'],
    ['AWS Bedrock list timed out (15s)', 'AWS did not answer within 15 seconds. Check the connection and try again.'],
    ['AWS Bedrock list failed: An error occurred (UnrecognizedClientException)\nline two', 'AWS refused to list the models for profile dev in eu-west-1.'],
    ['Failed to parse Bedrock response: expected value at line 1', 'AWS answered with something that is not a model list.'],
    ['invalid args `region` for command `list_bedrock_models`: expected a string', 'The models could not be listed.'],
  ])('%s', (error, text) => {
    expect(bedrockErrorWords(error, 'dev', 'eu-west-1')).toEqual({ text, details: error });
  });
});

describe('filterModels', () => {
  const ids = [
    'anthropic.claude-3-haiku-20240307-v1:0',
    'anthropic.claude-sonnet-4-20250514-v1:0',
    'anthropic.claude-3-5-sonnet-20240620-v1:0',
  ];
  it.each([
    ['', ids],
    ['   ', ids],
    ['SONNET', [ids[1], ids[2]]],
    ['sonnet 4', [ids[1]]],
    ['4 sonnet', [ids[1]]],
    ['opus', []],
    ['claude-3', [ids[0], ids[2]]],
    ['son', [ids[1], ids[2]]],
  ])('%o', (query, expected) => {
    expect(filterModels(ids, query)).toEqual(expected);
  });
  // A generous deadline: it tells an answer from a hang on a loaded machine.
  it('answers over a long list', () => {
    const many = Array.from({ length: 20000 }, (_, i) => `anthropic.model-${i}-v1:0`);
    const wanted = [1999, ...Array.from({ length: 10 }, (_, i) => 19990 + i)];
    expect(filterModels(many, 'model 1999')).toEqual(wanted.map((i) => `anthropic.model-${i}-v1:0`));
  }, 60_000);
});

describe('recheckText', () => {
  const login = (detected: boolean, account: string | null = null): DetectedLogin => ({
    tool: 'claude',
    label: 'Claude Code',
    detected,
    account,
    provider: 'anthropic',
  });
  it.each([
    [null, login(false), 'Still not signed in.'],
    [login(false), login(false), 'Still not signed in.'],
    [login(true, 'a@x'), login(false), 'No longer signed in.'],
    [login(false), login(true, 'a@x'), 'Now signed in as a@x.'],
    [login(true, 'a@x'), login(true, 'b@x'), 'Still signed in as b@x.'],
    [login(true), login(true), 'Still signed in.'],
  ])('%o then %o', (before, after, text) => {
    expect(recheckText(before, after)).toBe(text);
  });
});

describe('cursorLoginErrorWords', () => {
  it.each([
    ['Cursor CLI not found — install it from cursor.com', 'The Cursor agent is not installed. Install it, then try again.', true],
    ['Cursor login cancelled or failed', 'The Cursor login was cancelled or did not succeed.', false],
    ['Failed to run cursor login: Permission denied', 'The Cursor login could not be started.', true],
  ])('%s', (error, text, keepsDetails) => {
    expect(cursorLoginErrorWords(error)).toEqual({ text, details: keepsDetails ? error : null });
  });
});

describe('downloadUpdate', () => {
  const answering = (answer: () => unknown) => (async () => answer()) as unknown as Invoke;
  it('tells a verified download with its size and where to install it', async () => {
    await expect(downloadUpdate(answering(() => ({ verified: true, size: 5 * 1024 * 1024 })), '0.2.0')).resolves.toEqual({
      state: 'verified',
      text: "Version 0.2.0 (5.0 MB) downloaded and its signature verified. Install it with your system's package manager.",
    });
  });
  it.each([
    ['The update signature is not valid: wrong key id', 'The download of version 0.2.0 failed its signature check, so it was thrown away.'],
    ['Check for updates before downloading one', 'Check for updates again, then download.'],
    ['Could not fetch https://example.invalid/x: Couldn\'t resolve host name', 'Version 0.2.0 could not be downloaded. Check the network connection and try again.'],
  ])('%s', async (error, text) => {
    const failing = answering(() => {
      throw error;
    });
    await expect(downloadUpdate(failing, '0.2.0')).resolves.toEqual({ state: 'failed', text, details: error });
  });
});

// The settings page's facts in words: editor settings, the core's health
// record, and the Bedrock model list of an AWS profile.
import { loginStateText, type DetectedLogin, type LoginTool } from './accounts';
import type { EditorSettings, Invoke } from './commands';
import { formatBytes, type HealthStatus } from './projectTools';

// --- editor settings -----------------------------------------------------------

export interface Fact {
  label: string;
  value: string;
}

const SOURCES: Record<EditorSettings['detected_from'], string> = {
  cursor: "Read from Cursor's user settings.",
  vscode: "Read from VS Code's user settings.",
  none: 'No Cursor or VS Code user settings could be read, so the defaults apply. A settings file with comments or trailing commas is not read.',
};

const CHANGE_IN: Record<EditorSettings['detected_from'], string> = {
  cursor: 'The file editor uses them; change them in Cursor.',
  vscode: 'The file editor uses them; change them in VS Code.',
  none: 'The file editor uses these.',
};

export function editorSettingsSource(s: EditorSettings): string {
  const from = SOURCES[s.detected_from] ?? `Read from ${s.detected_from}.`;
  return `${from} ${CHANGE_IN[s.detected_from] ?? 'The file editor uses them.'}`;
}

export function editorSettingsFacts(s: EditorSettings): Fact[] {
  const yesNo = (b: boolean) => (b ? 'Yes' : 'No');
  return [
    { label: 'Indentation', value: s.insert_spaces ? `${s.tab_size} spaces` : `Tabs, ${s.tab_size} columns wide` },
    { label: 'Wrap long lines', value: yesNo(s.word_wrap) },
    { label: 'Trim trailing spaces on save', value: yesNo(s.trim_trailing_whitespace) },
    { label: 'End files with a newline', value: yesNo(s.insert_final_newline) },
  ];
}

// --- health --------------------------------------------------------------------

const PLATFORMS: Record<string, string> = { linux: 'Linux', macos: 'macOS', windows: 'Windows' };

const SERVICES: Record<string, string> = {
  sql: 'Database',
  vault: 'Secret vault',
  shell: 'Programs and commands',
  fs: 'Files',
  dialog: 'Dialogs',
  os: 'System information',
  store: 'Settings store',
  opener: 'Opening links and folders',
  http: 'Web requests',
  notification: 'Notifications',
};

export interface HealthWords {
  platform: string;
  services: Array<{ id: string; name: string }>;
  // Set only when the core's version is not the one the window shows.
  versionNote: string | null;
}

export function healthWords(h: HealthStatus, windowVersion: string | null): HealthWords {
  return {
    platform: PLATFORMS[h.platform] ?? h.platform,
    services: h.plugins_loaded.map((id) => ({ id, name: SERVICES[id] ?? id })),
    versionNote:
      windowVersion !== null && windowVersion !== h.version
        ? `The core reports version ${h.version}, the window ${windowVersion}. Restart the application to use one version.`
        : null,
  };
}

export function healthSummary(w: HealthWords, version: string): string {
  const n = w.services.length;
  return `Vantorel ${version} is running on ${w.platform} with ${n} service${n === 1 ? '' : 's'} available.`;
}

// --- Bedrock models ------------------------------------------------------------

export const DEFAULT_REGION = 'us-east-1';

// Why "List models" cannot be pressed, or null when it can.
export function bedrockBlocker(profile: string | null, region: string, busy: boolean): string | null {
  if (busy) return 'Asking AWS for the models…';
  if (profile === null) return 'Choose an AWS profile first.';
  if (region.trim() === '') return 'Type a region first, for example us-east-1.';
  return null;
}

export interface ErrorWords {
  text: string;
  details: string | null;
}

// The listing's error string (the core's exact texts) as a sentence, with
// the original kept for the details.
export function bedrockErrorWords(error: string, profile: string, region: string): ErrorWords {
  if (error.startsWith('Failed to run AWS CLI'))
    return { text: 'The AWS command-line program (aws) could not be started. Install it and make sure it is on PATH.', details: error };
  if (error.startsWith('AWS Bedrock list timed out'))
    return { text: 'AWS did not answer within 15 seconds. Check the connection and try again.', details: error };
  if (error.startsWith('AWS Bedrock list failed'))
    return { text: `AWS refused to list the models for profile ${profile} in ${region}.`, details: error };
  if (error.startsWith('Failed to parse Bedrock response'))
    return { text: 'AWS answered with something that is not a model list.', details: error };
  return { text: 'The models could not be listed.', details: error };
}

// Models matching every word of the query, in any case and order. A word
// matches the start of a piece of the identifier ("4" finds claude-sonnet-4
// but not a date holding a 4); a word with a separator matches anywhere.
const SEPARATORS = /[-.:_/]/;

export function filterModels(ids: readonly string[], query: string): string[] {
  const words = query.toLowerCase().split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return [...ids];
  return ids.filter((id) => {
    const lower = id.toLowerCase();
    const pieces = lower.split(SEPARATORS);
    return words.every((w) => (SEPARATORS.test(w) ? lower.includes(w) : pieces.some((p) => p.startsWith(w))));
  });
}

// --- detected logins -------------------------------------------------------------


// What a user who is not signed in does next, by tool: text before the
// command to type, the command, text after it.
export const SIGN_IN_HINTS: Record<LoginTool, [string, string, string]> = {
  claude: ['Run ', 'claude', ' in a terminal and sign in, then check again.'],
  codex: ['Run ', 'codex login', ' in a terminal, then check again.'],
  cursor: ['Press Sign in… to run the Cursor agent’s own login, or run ', 'cursor-agent login', ' in a terminal.'],
  opencode: ['Run ', 'opencode auth login', ' in a terminal, then press “Look for the login”.'],
};

// What a second look found, told against the first.
export function recheckText(before: DetectedLogin | null, after: DetectedLogin): string {
  if (!after.detected) return before?.detected ? 'No longer signed in.' : 'Still not signed in.';
  const state = loginStateText(after);
  return before?.detected ? `Still ${state.charAt(0).toLowerCase()}${state.slice(1)}.` : `Now ${state.charAt(0).toLowerCase()}${state.slice(1)}.`;
}

export function cursorLoginErrorWords(error: string): ErrorWords {
  if (error.startsWith('Cursor CLI not found'))
    return { text: 'The Cursor agent is not installed. Install it, then try again.', details: error };
  if (error === 'Cursor login cancelled or failed') return { text: 'The Cursor login was cancelled or did not succeed.', details: null };
  if (error.startsWith('Failed to run cursor login')) return { text: 'The Cursor login could not be started.', details: error };
  return { text: 'The Cursor login did not finish.', details: error };
}

// --- update download -------------------------------------------------------------

export type DownloadState =
  | { state: 'idle' }
  | { state: 'downloading' }
  | { state: 'verified'; text: string }
  | { state: 'failed'; text: string; details: string };

// Fetches the update the last check found and checks its signature; the
// package is not installed here (the system's package manager does that).
export async function downloadUpdate(invoke: Invoke, version: string): Promise<DownloadState> {
  try {
    const r = await invoke('plugin:updater|download');
    if (!r.verified) return { state: 'failed', text: `The download of version ${version} did not verify.`, details: '' };
    return {
      state: 'verified',
      text: `Version ${version} (${formatBytes(r.size)}) downloaded and its signature verified. Install it with your system's package manager.`,
    };
  } catch (e) {
    const details = e instanceof Error ? e.message : String(e);
    const text = details.startsWith('The update signature is not valid')
      ? `The download of version ${version} failed its signature check, so it was thrown away.`
      : details.startsWith('Check for updates before')
        ? 'Check for updates again, then download.'
        : `Version ${version} could not be downloaded. Check the network connection and try again.`;
    return { state: 'failed', text, details };
  }
}

// What the window says when a file of the program cannot be used: the
// application database at start-up, or the vault when it is unlocked. The
// core's error text is read for its cause; the sentence says what happened,
// what to do, and which file.
import type { Invoke } from './commands';
import { DB } from './store';

// Where the database lives unless XDG_CONFIG_HOME moves it.
export const DATABASE_FILE = '~/.config/com.vantorel.app/vantorel.db';

export interface FileNotice {
  // What happened, in one sentence.
  what: string;
  // What the user can do about it.
  todo: string;
  file: string;
  // The core's own words, for the details.
  detail: string;
}

const KEEP = 'Vantorel did not change the file.';

const DATABASE_CAUSES: { match: RegExp; what: string; todo: string }[] = [
  {
    match: /unknown to this release/,
    what: 'The application database was written by a newer release of Vantorel.',
    todo: 'Install that release again, or move the file away to start with an empty database.',
  },
  {
    match: /locked|busy/i,
    what: 'The application database is in use by another program, perhaps another Vantorel window.',
    todo: 'Close the other program, then choose Try again.',
  },
  {
    match: /readonly|read-only|permission denied|unable to open/i,
    what: 'The application database cannot be written: the file or its folder is read-only.',
    todo: 'Give your user write permission on the file and its folder, then choose Try again.',
  },
  {
    match: /not a database|malformed|corrupt/i,
    what: 'The application database is damaged: it was cut short or overwritten.',
    todo: 'Restore it from a backup, or move it away to start with an empty database, then restart Vantorel.',
  },
];

export function describeDatabaseError(error: string): FileNotice {
  const cause = DATABASE_CAUSES.find((c) => c.match.test(error));
  return {
    what: cause?.what ?? 'The application database could not be opened.',
    todo: `${KEEP} ${cause?.todo ?? 'Check the file, then choose Try again.'}`,
    file: DATABASE_FILE,
    detail: error,
  };
}

// Null when the database opens; loading it again is harmless (the core keeps
// one open database per name).
export async function checkDatabase(invoke: Invoke): Promise<FileNotice | null> {
  try {
    await invoke('plugin:sql|load', { db: DB });
    return null;
  } catch (error) {
    return describeDatabaseError(String(error));
  }
}

// The vault's answer to an unlock, with the advice that fits it: a
// passphrase only helps when the file is a vault at all.
export function vaultUnlockMessage(error: string): string {
  const text = error.replace(/^Error: /, '');
  if (/is not a vault file|too large to be a vault/.test(text)) return `${text}.`;
  return `${text}. Type the passphrase you chose when the vault was made.`;
}

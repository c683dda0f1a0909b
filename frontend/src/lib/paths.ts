// A folder typed by the user: "~" and "~/…" stand for the home folder.
// "~name" (another user's home) is not looked up: the user is told.
import type { Invoke } from './commands';

export type Typed = { ok: true; path: string } | { ok: false; message: string };

export function needsHome(typed: string): boolean {
  const text = typed.trim();
  return text === '~' || text.startsWith('~/');
}

export function resolveTyped(typed: string, home: string | null): Typed {
  const text = typed.trim();
  if (text === '') return { ok: false, message: 'Choose or type a folder first.' };
  if (needsHome(text)) {
    if (!home) return { ok: false, message: `The home folder is not known, so ${text} cannot be found. Type the full path.` };
    const rest = text.slice(1).replace(/^\/+/, '').replace(/\/+$/, '');
    return { ok: true, path: rest ? `${home.replace(/\/+$/, '')}/${rest}` : home };
  }
  if (text.startsWith('~'))
    return { ok: false, message: `Only your own home folder can be written as ~: type the full path instead of ${text}.` };
  if (!text.startsWith('/')) return { ok: false, message: 'Type the full path of the folder, starting with / or ~.' };
  return { ok: true, path: text.length > 1 ? text.replace(/\/+$/, '') || '/' : text };
}

// What is at a path, told from the core's answer to reading it as a file
// (its system error carries the errno, whatever the locale): a folder, a
// file, nothing, or something that cannot be looked at.
export type PathKind = 'folder' | 'file' | 'missing' | 'unreadable';

export function pathKindOf(readError: string | null): PathKind {
  if (readError === null) return 'file';
  if (/\(os error 21\)$/.test(readError)) return 'folder';
  if (/\(os error (2|20)\)$/.test(readError)) return 'missing';
  if (/: (not a regular file|the file is larger than 50 MB|the content is not valid UTF-8)$/.test(readError)) return 'file';
  return 'unreadable';
}

export async function pathKind(invoke: Invoke, path: string): Promise<PathKind> {
  try {
    await invoke('read_text_file', { path });
    return 'file';
  } catch (e) {
    return pathKindOf(String(e));
  }
}

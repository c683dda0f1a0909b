// The keys a terminal keeps for itself, as in a Linux terminal: Ctrl+Shift+C
// and Ctrl+Shift+V copy and paste (Ctrl+C stays the program's interrupt),
// Ctrl+Shift+F searches, Ctrl+Shift+Tab or Escape twice leaves the terminal,
// and the page's zoom keys reach the page. Every other key is the program's.
export type KeyAction = 'copy' | 'paste' | 'search' | 'leave' | 'page' | 'program';

export interface KeyLike {
  type: string;
  key: string;
  // The physical key: Shift+Tab can come as key "Unidentified" (GTK's
  // ISO_Left_Tab), and a letter's key depends on the layout.
  code?: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  timeStamp: number;
}

// Two Escapes closer together than this leave; a single one is the program's.
export const DOUBLE_ESCAPE_MS = 500;

const SHORTCUTS: Record<string, KeyAction> = { c: 'copy', v: 'paste', f: 'search', tab: 'leave' };
const BY_CODE: Record<string, string> = { KeyC: 'c', KeyV: 'v', KeyF: 'f', Tab: 'tab' };
const PAGE_ZOOM = new Set(['=', '+', '-', '0']);

// Decides each keyboard event (keydown, keypress, keyup) of one terminal.
// The terminal acts on the keydown of an action; its keypress and keyup
// must not reach the program either.
export function createKeyMap(doubleEscapeMs = DOUBLE_ESCAPE_MS): (e: KeyLike) => KeyAction {
  let lastEscape = Number.NEGATIVE_INFINITY;
  return (e) => {
    const key = e.key.toLowerCase();
    if (e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey) {
      const name = key in SHORTCUTS ? key : BY_CODE[e.code ?? ''];
      if (name) return SHORTCUTS[name];
    }
    if (e.ctrlKey && !e.altKey && !e.metaKey && PAGE_ZOOM.has(e.key)) return 'page';
    if (e.type !== 'keydown') return 'program';
    if (key === 'escape' && !e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey) {
      if (e.timeStamp - lastEscape <= doubleEscapeMs) {
        lastEscape = Number.NEGATIVE_INFINITY;
        return 'leave';
      }
      lastEscape = e.timeStamp;
      return 'program';
    }
    if (!['shift', 'control', 'alt', 'meta'].includes(key)) lastEscape = Number.NEGATIVE_INFINITY;
    return 'program';
  };
}

import { describe, expect, it } from 'vitest';
import golden from '../../tests/program/golden_command_names.txt?raw';

// The page is the only caller of the core's commands and the only listener
// of its events: a command or event no screen uses is a capability the user
// cannot reach.
const sources = import.meta.glob('../src/**/*.{ts,tsx}', { query: '?raw', import: 'default', eager: true }) as Record<
  string,
  string
>;

const EVENTS = [
  'pty-output',
  'pty-exit',
  'session-event',
  'session-id-captured',
  'hook-event',
  'checkpoint',
  'dev-server-event',
  'dev-server-error',
  'worktree-changed',
];

// The one command no screen calls, and why: a shell it starts never reports
// its end, and a terminal must say when its program ended. Shells start as
// program sessions of the login shell instead.
const NOT_CALLED: Record<string, string> = {
  pty_spawn: 'a shell session never reports its end',
  git_sync_working_dir: 'its reset asks nothing; the checkout update names what it replaces and keeps the copies',
};

// Comments do not count as use; string contents are kept.
function withoutComments(text: string): string {
  let out = '';
  for (let i = 0; i < text.length; ) {
    const c = text[i];
    if (c === "'" || c === '"' || c === '`') {
      let j = i + 1;
      while (j < text.length && text[j] !== c) j += text[j] === '\\' ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j + 1;
    } else if (text.startsWith('//', i)) {
      const end = text.indexOf('\n', i);
      i = end < 0 ? text.length : end;
    } else if (text.startsWith('/*', i)) {
      const end = text.indexOf('*/', i + 2);
      i = end < 0 ? text.length : end + 2;
    } else {
      out += c;
      i += 1;
    }
  }
  return out;
}

// The map itself names every command; what counts is a use elsewhere.
const code = Object.entries(sources)
  .filter(([path]) => !path.endsWith('/lib/commands.ts'))
  // Members of a union type and cases of a switch over names name a command
  // without calling it.
  .map(([path, text]) => [path, withoutComments(text).replace(/^\s*\|.*$/gm, '').replace(/\bcase\s+(['"])[^'"]*\1\s*:/g, '')] as const);

function usedBy(name: string): string[] {
  const quoted = [`'${name}'`, `"${name}"`];
  return code.filter(([, text]) => quoted.some((q) => text.includes(q))).map(([path]) => path);
}

describe('front-end use of the core', () => {
  it('strips comments but keeps strings', () => {
    const cases: [string, string][] = [
      ["a // 'x'\nb", 'a \nb'],
      ["/* 'x' */ 'y'", " 'y'"],
      ["'// not a comment'", "'// not a comment'"],
      ["'it\\'s' /* gone */", "'it\\'s' "],
    ];
    for (const [input, want] of cases) expect(withoutComments(input)).toBe(want);
  });

  it('calls every command of the core table from some screen', () => {
    const names = golden.split('\n').map((line) => line.trim()).filter(Boolean);
    expect(names.length).toBeGreaterThan(0);
    expect(names.filter((name) => usedBy(name).length === 0 && !(name in NOT_CALLED))).toEqual([]);
    // An exception ends when a screen calls the command after all.
    expect(Object.keys(NOT_CALLED).filter((name) => !names.includes(name) || usedBy(name).length > 0)).toEqual([]);
  });

  it('listens to every event of the core', () => {
    expect(EVENTS.filter((name) => usedBy(name).length === 0)).toEqual([]);
  });

  it('reads answers only through the typed command map', () => {
    // The untyped client exists for end-to-end tests, through the window object.
    const untyped = code.filter(
      ([path, text]) => !path.endsWith('/lib/client.ts') && !path.endsWith('/main.tsx') && /\buntyped\b|\.post\(/.test(text),
    );
    expect(untyped.map(([path]) => path)).toEqual([]);
  });
});

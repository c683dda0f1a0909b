import { useEffect, useRef, useState } from 'react';
import type { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useTerminalSession } from '../hooks/useTerminalSession';
import type { SpawnRequest } from '../lib/terminalSession';
import type { TerminalWriter } from '../lib/terminalWriter';
import { programs } from '../lib/ipc';
import { mountXterm } from '../lib/xtermView';

export interface TerminalPanelProps {
  workstreamId?: string;
  // The shell's working folder. Empty (or a folder that does not exist)
  // opens the shell in the user's home: the core falls back to $HOME, then
  // to the account's home folder; the page has no command to ask for it.
  worktreePath?: string;
  // Fill the height the parent gives (else a fixed height).
  fill?: boolean;
  // Told what runs in the terminal: the shell's name, then the titles the
  // programs give it.
  onTitle?: (title: string) => void;
  // Where focus goes when the user leaves the terminal by keyboard.
  onLeave?: () => void;
  label?: string;
  // How the window names what runs here (the close question), from the
  // terminal's title, and the workstream it belongs to.
  runLabel?: (title: string) => string;
  ownerId?: string | null;
}

// What end-to-end tests and the throughput bench read of the panel: its
// terminal, the bytes and writes the terminal has written so far, when it
// had first written `n` bytes (the time of that write's callback, and the
// bytes written by then), and, once check(n) asked, the FNV-1a sum of the
// next n bytes it wrote.
export interface TerminalPanelProbe {
  terminal: Terminal;
  shown(): number;
  writes(): number;
  when(bytes: number): Promise<{ time: number; shown: number }>;
  check(bytes: number): void;
  checked(): { bytes: number; sum: number };
}

// The probe's sum, counted only while a check runs.
function createProbeSum() {
  let left = 0;
  let bytes = 0;
  let sum = 0x811c9dc5;
  return {
    start(n: number) {
      left = n;
      bytes = 0;
      sum = 0x811c9dc5;
    },
    add(data: Uint8Array) {
      const n = Math.min(left, data.length);
      for (let i = 0; i < n; i++) sum = Math.imul(sum ^ data[i], 0x01000193) >>> 0;
      left -= n;
      bytes += n;
    },
    get: () => ({ bytes, sum }),
  };
}

declare global {
  interface Window {
    __vantorelTerminalPanel?: TerminalPanelProbe;
  }
}

// The login shell, started as a program so that the terminal learns when
// it ends (a shell session reports no end). The shell's name goes first as
// the terminal's title.
const LOGIN_SHELL = 's=${SHELL:-/bin/sh}; printf \'\\033]0;%s\\007\' "${s##*/}"; exec "$s" -l';

export function loginShellRequest(workstreamId: string, worktreePath: string): SpawnRequest {
  return {
    command: 'pty_spawn_command',
    args: { sessionKey: workstreamId, program: '/bin/sh', args: ['-c', LOGIN_SHELL], cwd: worktreePath, cols: null, rows: null },
  };
}

type End = { kind: 'exit'; code: number } | { kind: 'error'; text: string };

// A shell the last load of the page left running is taken over: a reload
// (also the one after the page's web process died) never ends the user's
// programs.
async function stillOurs(sessionId: string): Promise<boolean> {
  await programs.restored;
  return programs.get(sessionId)?.kind === 'terminal';
}

// An interactive login shell in a terminal that follows the panel's size.
// Output reaches the terminal through a writer that waits for xterm.js to
// acknowledge it, so the core's back-pressure reaches the shell. When the
// shell ends the terminal says so and offers to start it again.
export function TerminalPanel({
  workstreamId = 'terminal',
  worktreePath = '',
  fill = false,
  onTitle,
  onLeave,
  label = 'Terminal',
  runLabel,
  ownerId = null,
}: TerminalPanelProps) {
  const host = useRef<HTMLDivElement>(null);
  const restartButton = useRef<HTMLButtonElement>(null);
  const view = useRef<{ term: Terminal; writer: TerminalWriter } | null>(null);
  const [end, setEnd] = useState<End | null>(null);
  const callbacks = useRef({ onTitle, onLeave, runLabel, ownerId });
  callbacks.current = { onTitle, onLeave, runLabel, ownerId };
  const title = useRef('');
  const sessionId = useRef<string | null>(null);
  // What runs, told to the window's list of running programs.
  const describe = (given: string) => {
    const id = sessionId.current;
    const named = callbacks.current.runLabel;
    if (id && named) programs.note(id, { label: named(given), title: given, workstreamId: callbacks.current.ownerId });
  };
  const session = useTerminalSession(loginShellRequest(workstreamId, worktreePath), {
    started: (id) => {
      sessionId.current = id;
      // A shell taken over keeps the title it had.
      const kept = programs.get(id)?.title;
      if (kept && !title.current) {
        title.current = kept;
        callbacks.current.onTitle?.(kept);
      }
      describe(title.current || 'shell');
    },
    output: (bytes) => view.current?.writer.write(bytes),
    exit: (code) => {
      setEnd({ kind: 'exit', code });
      callbacks.current.onTitle?.(`${title.current || 'Shell'} (exited)`);
    },
    error: (error) => {
      view.current?.term.write(`\r\n${String(error)}\r\n`);
      setEnd({ kind: 'error', text: String(error) });
    },
  }, undefined, stillOurs);

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    let shown = 0;
    let writes = 0;
    let waiting: Array<{ bytes: number; resolve: (at: { time: number; shown: number }) => void }> = [];
    const sum = createProbeSum();
    setEnd(null);
    const mounted = mountXterm(element, session, {
      onShown: (n, data) => {
        shown += n;
        writes++;
        sum.add(data);
        if (waiting.length === 0) return;
        const time = performance.now();
        for (const w of waiting) if (w.bytes <= shown) w.resolve({ time, shown });
        waiting = waiting.filter((w) => w.bytes > shown);
      },
      reloadNote: true,
      onTitle: (given) => {
        title.current = given;
        describe(given);
        callbacks.current.onTitle?.(given);
      },
      onLeave: callbacks.current.onLeave && (() => callbacks.current.onLeave?.()),
    });
    const { term, writer } = mounted;
    view.current = { term, writer };
    window.__vantorelTerminalPanel = {
      terminal: term,
      shown: () => shown,
      writes: () => writes,
      when: (bytes) =>
        bytes <= shown
          ? Promise.resolve({ time: performance.now(), shown })
          : new Promise((resolve) => waiting.push({ bytes, resolve })),
      check: sum.start,
      checked: sum.get,
    };
    return () => {
      view.current = null;
      if (window.__vantorelTerminalPanel?.terminal === term) delete window.__vantorelTerminalPanel;
      mounted.dispose();
    };
  }, [session]);

  useEffect(() => view.current?.term.textarea?.setAttribute('aria-label', label), [session, label]);

  // The user was typing into the shell that ended: Restart is next.
  useEffect(() => {
    if (end && host.current?.contains(document.activeElement)) restartButton.current?.focus();
  }, [end]);

  return (
    <div className={fill ? 'terminal-panel fill' : 'terminal-panel'} data-testid="terminal-panel">
      <div className="terminal-host" ref={host} />
      {end && (
        <div className="terminal-ended" role="status" data-testid="terminal-ended">
          <span>
            {end.kind === 'exit' ? `The shell exited with code ${end.code}.` : 'The shell could not start.'}
          </span>
          <button
            type="button"
            ref={restartButton}
            data-testid="terminal-restart"
            title={`Start a new shell in ${worktreePath || 'the home folder'}`}
            onClick={() => session.restart?.()}
          >
            Restart
          </button>
        </div>
      )}
    </div>
  );
}

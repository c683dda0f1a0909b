import { useEffect, useRef } from 'react';
import type { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useTerminalSession } from '../hooks/useTerminalSession';
import type { TerminalWriter } from '../lib/terminalWriter';
import { mountXterm } from '../lib/xtermView';

export interface TerminalPanelProps {
  workstreamId?: string;
  // The shell's working folder. Empty (or a folder that does not exist)
  // opens the shell in the user's home: the core falls back to $HOME, then
  // to the account's home folder; the page has no command to ask for it.
  worktreePath?: string;
}

// What end-to-end tests and the throughput bench read of the panel: its
// terminal and the bytes the terminal has written so far.
export interface TerminalPanelProbe {
  terminal: Terminal;
  shown(): number;
}

declare global {
  interface Window {
    __vantorelTerminalPanel?: TerminalPanelProbe;
  }
}

// An interactive login shell in a terminal that follows the panel's size.
// Output reaches the terminal through a writer that waits for xterm.js to
// acknowledge it, so the core's back-pressure reaches the shell.
export function TerminalPanel({ workstreamId = 'terminal', worktreePath = '' }: TerminalPanelProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<{ term: Terminal; writer: TerminalWriter } | null>(null);
  const session = useTerminalSession(
    { command: 'pty_spawn', args: { workstreamId, worktreePath } },
    {
      output: (bytes) => view.current?.writer.write(bytes),
      error: (error) => view.current?.term.write(`\r\n${String(error)}\r\n`),
    },
  );

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    let shown = 0;
    const mounted = mountXterm(element, session, (n) => (shown += n));
    const { term, writer } = mounted;
    view.current = { term, writer };
    window.__vantorelTerminalPanel = { terminal: term, shown: () => shown };
    return () => {
      view.current = null;
      if (window.__vantorelTerminalPanel?.terminal === term) delete window.__vantorelTerminalPanel;
      mounted.dispose();
    };
  }, [session]);

  return <div className="terminal-panel" ref={host} data-testid="terminal-panel" style={{ height: 320 }} />;
}

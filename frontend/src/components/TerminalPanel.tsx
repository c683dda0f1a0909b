import { useEffect, useRef } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { useTerminalSession } from '../hooks/useTerminalSession';

export interface TerminalPanelProps {
  workstreamId?: string;
  // A folder that does not exist opens the shell in the home folder.
  worktreePath?: string;
}

// An interactive login shell in a terminal that follows the panel's size.
export function TerminalPanel({ workstreamId = 'terminal', worktreePath = '' }: TerminalPanelProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<Terminal | null>(null);
  const session = useTerminalSession(
    { command: 'pty_spawn', args: { workstreamId, worktreePath } },
    {
      output: (bytes) => view.current?.write(bytes),
      error: (error) => view.current?.write(`\r\n${String(error)}\r\n`),
    },
  );

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    const term = new Terminal({ convertEol: false, cursorBlink: true, fontSize: 13 });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(element);
    fit.fit();
    view.current = term;
    const input = term.onData(session.write);
    session.resize(term.cols, term.rows);

    const observer = new ResizeObserver(() => {
      const { cols, rows } = term;
      fit.fit();
      if (term.cols !== cols || term.rows !== rows) session.resize(term.cols, term.rows);
    });
    observer.observe(element);

    return () => {
      observer.disconnect();
      input.dispose();
      view.current = null;
      term.dispose();
    };
  }, [session]);

  return <div className="terminal-panel" ref={host} data-testid="terminal-panel" style={{ height: 320 }} />;
}

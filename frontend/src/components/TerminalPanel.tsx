import { useEffect, useRef } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { invoke, listen } from '../lib/ipc';
import { orderedWriter } from '../lib/orderedWriter';

interface PtyOutputEvent {
  sessionId: string;
  data: string; // raw bytes in Base64
}

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export interface TerminalPanelProps {
  workstreamId?: string;
  // A folder that does not exist opens the shell in the home folder.
  worktreePath?: string;
}

// An interactive login shell: output arrives as "pty-output", keystrokes go
// out with "pty_write", and the terminal follows the panel's size.
export function TerminalPanel({ workstreamId = 'terminal', worktreePath = '' }: TerminalPanelProps) {
  const host = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    const term = new Terminal({ convertEol: false, cursorBlink: true, fontSize: 13 });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(element);
    fit.fit();

    let closed = false;
    let sessionId: string | null = null;
    // Output can come before the spawn answers: keep it until the id is known.
    const early: PtyOutputEvent[] = [];
    const disposers: Array<() => void> = [];

    const show = (e: PtyOutputEvent) => term.write(decodeBase64(e.data));
    const resize = () => {
      if (sessionId) invoke('pty_resize', { sessionId, cols: term.cols, rows: term.rows }).catch(console.error);
    };

    const start = async () => {
      const unlisten = await listen<PtyOutputEvent>('pty-output', ({ payload }) => {
        if (sessionId === null) early.push(payload);
        else if (payload.sessionId === sessionId) show(payload);
      });
      if (closed) {
        void unlisten();
        return;
      }
      disposers.push(() => void unlisten());
      const id = await invoke<string>('pty_spawn', { workstreamId, worktreePath });
      if (closed) {
        await invoke('pty_kill', { sessionId: id });
        return;
      }
      sessionId = id;
      for (const e of early.splice(0)) if (e.sessionId === id) show(e);
      const write = orderedWriter((data) => invoke('pty_write', { sessionId: id, data }), console.error);
      const input = term.onData(write);
      disposers.push(() => input.dispose());
      resize();
    };
    start().catch((error) => term.write(`\r\n${String(error)}\r\n`));

    const observer = new ResizeObserver(() => {
      const { cols, rows } = term;
      fit.fit();
      if (term.cols !== cols || term.rows !== rows) resize();
    });
    observer.observe(element);

    return () => {
      closed = true;
      observer.disconnect();
      for (const dispose of disposers) dispose();
      if (sessionId) invoke('pty_kill', { sessionId }).catch(console.error);
      term.dispose();
    };
  }, [workstreamId, worktreePath]);

  return <div className="terminal-panel" ref={host} data-testid="terminal-panel" style={{ height: 320 }} />;
}

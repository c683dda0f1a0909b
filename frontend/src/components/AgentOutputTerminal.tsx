import { useEffect, useRef } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { listen } from '../lib/ipc';
import { decodeBase64 } from '../lib/terminalSession';
import { createTerminalWriter } from '../lib/terminalWriter';

// The raw output of one agent run, read-only. Each chunk is answered once
// xterm.js has written it, so a flooding agent waits for the page.
export function AgentOutputTerminal({ sessionId }: { sessionId: string }) {
  const host = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    const term = new Terminal({ convertEol: true, disableStdin: true, fontSize: 13, scrollback: 10000 });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(element);
    fit.fit();
    const writer = createTerminalWriter((data, written) => term.write(data, written));
    let stop: (() => Promise<void>) | null = null;
    let gone = false;
    listen('pty-output', ({ payload }) => {
      if (payload.sessionId !== sessionId) return;
      return writer.write(decodeBase64(payload.data));
    }).then(
      (unlisten) => (gone ? void unlisten() : (stop = unlisten)),
      (error) => term.write(`Raw output is not available: ${String(error)}\r\n`),
    );
    const observer = new ResizeObserver(() => fit.fit());
    observer.observe(element);
    return () => {
      gone = true;
      observer.disconnect();
      void stop?.();
      writer.close();
      term.dispose();
    };
  }, [sessionId]);

  return (
    <div
      className="agent-output-terminal"
      ref={host}
      role="region"
      aria-label="Raw output of the agent"
      data-testid="agent-output-terminal"
    />
  );
}

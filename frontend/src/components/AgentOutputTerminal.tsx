import { useEffect, useRef } from 'react';
import type { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import type { RunOutput } from '../lib/agentOutput';
import type { TerminalWriter } from '../lib/terminalWriter';
import { mountOutputXterm } from '../lib/xtermView';

// What end-to-end tests read: the run's session id and its terminal.
export interface AgentOutputProbe {
  sessionId: string;
  terminal: Terminal;
}

declare global {
  interface Window {
    __vantorelAgentOutput?: AgentOutputProbe;
  }
}

// The raw output of one agent run, read-only, from `output` (followed since
// before the run started). Each chunk is answered once xterm.js has written
// it, so a flooding agent waits for the page. `endNote` is written after the
// output once the run is over.
export function AgentOutputTerminal({
  sessionId,
  output,
  endNote,
  onBytes,
}: {
  sessionId: string;
  output: RunOutput;
  endNote: string | null;
  // Each chunk as it arrives, before the terminal writes it.
  onBytes?: (bytes: Uint8Array) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const writerRef = useRef<TerminalWriter | null>(null);
  const seen = useRef(onBytes);
  seen.current = onBytes;

  useEffect(() => {
    const element = host.current;
    if (!element) return;
    const view = mountOutputXterm(element, { convertEol: true, label: 'Raw output of the agent' });
    const { term, writer } = view;
    window.__vantorelAgentOutput = { sessionId, terminal: term };
    writerRef.current = writer;
    const detach = output.attach((bytes) => {
      seen.current?.(bytes);
      return writer.write(bytes);
    });
    return () => {
      detach();
      if (window.__vantorelAgentOutput?.terminal === term) delete window.__vantorelAgentOutput;
      writerRef.current = null;
      view.dispose();
    };
  }, [sessionId, output]);

  // Behind the writer, so it follows every chunk already handed to it; the
  // end event comes after the run's last chunk.
  useEffect(() => {
    if (endNote) void writerRef.current?.write(new TextEncoder().encode(`\r\n${endNote}\r\n`));
  }, [endNote]);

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

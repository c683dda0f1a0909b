import { useEffect, useRef } from 'react';
import '@xterm/xterm/css/xterm.css';
import { useTerminalSession } from '../../hooks/useTerminalSession';
import { mountXterm } from '../../lib/xtermView';
import type { SpawnRequest } from '../../lib/terminalSession';
import type { TerminalWriter } from '../../lib/terminalWriter';

// The resumed agent's terminal; the session lives while this is mounted.
export function ResumedTerminal({
  item,
  onStarted,
  onExit,
  onError,
}: {
  item: { w: { id: string }; request: SpawnRequest };
  onStarted: () => void;
  onExit: (code: number) => void;
  onError: (error: string) => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const writer = useRef<TerminalWriter | null>(null);
  // The request carries the identity's keys: the ledger is named instead.
  const session = useTerminalSession(
    item.request,
    {
      output: (bytes) => writer.current?.write(bytes),
      exit: onExit,
      error: (e) => onError(String(e)),
      started: () => onStarted(),
    },
    `recovery:${item.w.id}`,
  );
  useEffect(() => {
    if (!host.current) return;
    const view = mountXterm(host.current, session);
    writer.current = view.writer;
    return () => {
      writer.current = null;
      view.dispose();
    };
  }, [session]);
  return <div className="terminal-panel recovery-terminal" ref={host} data-testid="recovery-terminal" />;
}

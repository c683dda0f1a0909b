import { useEffect, useMemo, useRef } from 'react';
import { client } from '../lib/ipc';
import { openTerminalSession, type SessionSinks, type SpawnRequest, type TerminalSession } from '../lib/terminalSession';

export type TerminalInput = Pick<TerminalSession, 'write' | 'resize'>;

// A terminal session for as long as the component shows it: a new spawn
// request (by value) ends the old session and starts a new one. The sinks
// may change on every render without restarting anything. The handle is
// new with each session, so a view wired to it is rebuilt with it.
export function useTerminalSession(spawn: SpawnRequest, sinks: SessionSinks): TerminalInput {
  const latestSinks = useRef(sinks);
  latestSinks.current = sinks;
  const session = useRef<TerminalSession | null>(null);
  const key = JSON.stringify(spawn);

  useEffect(() => {
    const opened = openTerminalSession(client, JSON.parse(key) as SpawnRequest, {
      output: (bytes) => latestSinks.current.output(bytes),
      exit: (code) => latestSinks.current.exit?.(code),
      error: (error) => latestSinks.current.error(error),
    });
    session.current = opened;
    return () => {
      opened.dispose();
      if (session.current === opened) session.current = null;
    };
  }, [key]);

  return useMemo<TerminalInput>(
    () => ({
      write: (data) => session.current?.write(data),
      resize: (cols, rows) => session.current?.resize(cols, rows),
    }),
    [key],
  );
}

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { client } from '../lib/ipc';
import { pageLedger } from '../lib/sessionLedger';
import {
  createNoteBoard,
  openTerminalSession,
  type SessionNotes,
  type SessionSinks,
  type SpawnRequest,
  type TerminalSession,
} from '../lib/terminalSession';

export type { SessionNotes };

export type TerminalInput = Pick<TerminalSession, 'write' | 'resize'> & {
  // The view's notes: the program's end and a session the page's reload
  // ended; what happened before the view subscribed is told at once.
  subscribe?(notes: SessionNotes): () => void;
  // Ends the session and starts the same request again (a new handle).
  restart?(): void;
};

// A terminal session for as long as the component shows it: a new spawn
// request (by value) ends the old session and starts a new one, and so
// does restart(). The sinks may change on every render without restarting
// anything. The handle is new with each session, so a view wired to it is
// rebuilt with it.
// The session also ends when the page goes (reload, navigation), and a load
// of the page ends the sessions of the same request an earlier load left.
// `ledgerName` names the ledger instead of the request, for a request that
// carries what must not be stored (an agent's keys in its environment).
// With `adopt`, the session is not ended when the page goes: the next load
// takes it over when `adopt` accepts it (it still runs as far as the page
// knows), else it ends it as above.
export function useTerminalSession(
  spawn: SpawnRequest,
  sinks: SessionSinks,
  ledgerName?: string,
  adopt?: (id: string) => boolean | Promise<boolean>,
): TerminalInput {
  const latestSinks = useRef(sinks);
  latestSinks.current = sinks;
  const adoptRef = useRef(adopt);
  adoptRef.current = adopt;
  const session = useRef<TerminalSession | null>(null);
  const key = JSON.stringify(spawn);
  const [generation, setGeneration] = useState(0);
  const board = useMemo(createNoteBoard, [key, generation]);

  useEffect(() => {
    const opened = openTerminalSession(
      client,
      JSON.parse(key) as SpawnRequest,
      {
        output: (bytes) => latestSinks.current.output(bytes),
        exit: (code, laterOutputDropped) => {
          board.exit(code, laterOutputDropped);
          latestSinks.current.exit?.(code, laterOutputDropped);
        },
        error: (error) => latestSinks.current.error(error),
        started: (id) => latestSinks.current.started?.(id),
        replaced: (why) => {
          board.replaced(why);
          latestSinks.current.replaced?.(why);
        },
        adopted: () => {
          board.adopted();
          latestSinks.current.adopted?.();
        },
      },
      pageLedger(ledgerName ?? key),
      adoptRef.current,
    );
    session.current = opened;
    const leave = () => opened.dispose(adoptRef.current ? 'detach' : 'page-left');
    window.addEventListener('pagehide', leave);
    window.addEventListener('beforeunload', leave);
    return () => {
      window.removeEventListener('pagehide', leave);
      window.removeEventListener('beforeunload', leave);
      opened.dispose();
      if (session.current === opened) session.current = null;
    };
  }, [key, board, ledgerName]);

  const restart = useCallback(() => setGeneration((g) => g + 1), []);
  return useMemo<TerminalInput>(
    () => ({
      write: (data) => session.current?.write(data),
      resize: (cols, rows) => session.current?.resize(cols, rows),
      subscribe: board.subscribe,
      restart,
    }),
    [board, restart],
  );
}

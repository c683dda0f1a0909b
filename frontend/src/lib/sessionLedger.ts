// The terminal sessions a page started, kept where the next load of the page
// finds them (a reload, a new view, the page back after its web process
// died). The core's sessions outlive the page; without this every load
// would leave the earlier load's shell running, or lose the one it could
// have taken over.
import type { Invoke } from './commands';

export interface LedgerStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// What became of the sessions an earlier page recorded: the ids forgotten
// (ended now or gone before), the one taken over, if any, and whether they
// were left by an earlier run of the program rather than a reload.
export interface Earlier {
  ended: string[];
  adopted: string | null;
  closed: boolean;
}

// A key-value store kept only in the core's memory: there once a load of
// the page in this run of the program opened it, gone with the program.
const LOADS_STORE = 'page-loads.json';
let firstLoad: Promise<boolean> | null = null;

// Whether this load of the page is the first of this run of the program.
// Asked once per load, as early as the page can (`ipc.ts`).
export function firstLoadOfRun(invoke: Invoke): Promise<boolean> {
  firstLoad ??= (async () => {
    if ((await invoke('plugin:store|get_store', { path: LOADS_STORE })) !== null) return false;
    await invoke('plugin:store|load', { path: LOADS_STORE, options: { autoSave: false } });
    return true;
  })().catch((error: unknown) => {
    console.error(error);
    return false;
  });
  return firstLoad;
}

export interface SessionLedger {
  // Ends the sessions an earlier page recorded that the core still runs,
  // except the newest one `adoptable` accepts, which stays recorded for the
  // caller to take over.
  endEarlier(invoke: Invoke, adoptable?: (id: string) => boolean | Promise<boolean>): Promise<Earlier>;
  add(id: string): void;
  remove(id: string): void;
}

export function createSessionLedger(
  store: LedgerStore | null,
  key: string,
  isFirstLoad: (invoke: Invoke) => Promise<boolean> = firstLoadOfRun,
): SessionLedger {
  const read = (): string[] => {
    try {
      const ids: unknown = JSON.parse(store?.getItem(key) ?? '[]');
      return Array.isArray(ids) ? ids.filter((id): id is string => typeof id === 'string') : [];
    } catch {
      return [];
    }
  };
  const write = (ids: string[]) => {
    try {
      store?.setItem(key, JSON.stringify(ids));
    } catch {
      // no storage: nothing to find next time, nothing else lost
    }
  };

  return {
    async endEarlier(invoke, adoptable) {
      const recorded = read();
      if (recorded.length === 0) return { ended: [], adopted: null, closed: false };
      const running = new Set(await invoke('pty_list_sessions'));
      let adopted: string | null = null;
      for (const id of [...recorded].reverse()) {
        if (running.has(id) && adoptable && (await adoptable(id))) {
          adopted = id;
          break;
        }
      }
      const ended = await Promise.all(
        recorded.filter((id) => id !== adopted).map((sessionId) =>
          running.has(sessionId)
            ? invoke('pty_kill', { sessionId }).then(
                () => sessionId,
                () => null, // gone meanwhile
              )
            : sessionId,
        ),
      );
      const forgotten = new Set(ended.filter((id): id is string => id !== null));
      write(read().filter((id) => !forgotten.has(id)));
      const closed = forgotten.size > 0 && (await isFirstLoad(invoke));
      return { ended: [...forgotten], adopted, closed };
    },
    add(id) {
      write([...read().filter((known) => known !== id), id]);
    },
    remove(id) {
      write(read().filter((known) => known !== id));
    },
  };
}

// The page's own ledger for terminal sessions of one kind.
export function pageLedger(kind: string): SessionLedger {
  let store: LedgerStore | null = null;
  try {
    store = window.localStorage;
  } catch {
    store = null;
  }
  return createSessionLedger(store, `vantorel.terminalSessions.${kind}`);
}

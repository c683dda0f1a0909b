// The programs this window started that still run: shells, agents and dev
// servers. Seen from the commands that start and stop them and the events
// that tell of their end, so the sidebar can say "Agent running" and closing
// the window can ask first. The list is kept in a store of the core that
// lives as long as the program, so a reload of the page (also after its web
// process died) still knows what runs; what it finds there is checked
// against the core's own lists before it counts.
import type { CommandName, Invoke, Listen } from './commands';
import { folderName } from './store';

export type ProgramKind = 'terminal' | 'agent' | 'dev-server';

export interface Program {
  key: string;
  kind: ProgramKind;
  workstreamId: string | null;
  // The folder it was started in, when the start named one.
  folder?: string;
  // What runs and where, as the close question names it.
  label: string;
  // Terminals: the title the program gave, for the tab that takes it over.
  title?: string;
  // Agents: the tool, and whether it runs headless (its events are parsed).
  tool?: string;
  headless?: boolean;
  // Headless agents: the identity the run was started under ('' none), for
  // a follow-up after a reload.
  identity?: string;
  // Dev servers: the folder the server is for, and the address it told.
  projectId?: string;
  url?: string | null;
  // Started by an earlier load of the page: its output so far is not shown.
  carried?: boolean;
}

// Where the list outlives the page.
export interface ProgramStore {
  load(): Promise<unknown>;
  save(list: Program[]): Promise<unknown>;
}

type Args = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const EXITED = /^exited:-?\d+$/;
const devKey = (projectId: string) => `dev:${projectId}`;

// What a command that answered `result` starts or stops.
export function effectOf(
  command: string,
  args: Args,
  result: unknown,
): { start: Program } | { stop: string } | null {
  const where = (path: unknown) => (str(path) ? ` in ${folderName(str(path))}` : '');
  const workstreamId = str(args.workstreamId) || null;
  const at = (path: unknown) => (str(path) ? { folder: str(path) } : {});
  switch (command) {
    case 'pty_spawn':
      return { start: { key: str(result), kind: 'terminal', workstreamId, ...at(args.worktreePath), label: `Terminal${where(args.worktreePath)}` } };
    case 'pty_spawn_command':
      return {
        start: { key: str(result), kind: 'terminal', workstreamId: null, ...at(args.cwd), label: `${folderName(str(args.program))}${where(args.cwd)}` },
      };
    case 'spawn_terminal_agent':
    case 'resume_terminal_agent':
    case 'spawn_agent': {
      const headless = command === 'spawn_agent';
      const key = headless ? str(args.sessionId) || str(result) : str(result);
      const tool = str(args.agentCli);
      return { start: { key, kind: 'agent', workstreamId, ...at(args.worktreePath), tool, headless, label: `${tool} agent${where(args.worktreePath)}` } };
    }
    case 'start_dev_server': {
      const projectId = str(args.projectId);
      const of = str(args.cwd) || projectId;
      return {
        start: { key: devKey(projectId), kind: 'dev-server', workstreamId: null, ...at(args.cwd), projectId, url: null, label: `dev server of ${folderName(of)}` },
      };
    }
    case 'pty_kill':
    case 'kill_agent':
      return { stop: str(args.sessionId) };
    case 'stop_dev_server':
      return { stop: devKey(str(args.projectId)) };
    default:
      return null;
  }
}

const KINDS: ProgramKind[] = ['terminal', 'agent', 'dev-server'];

// The stored list as far as it reads as programs; anything else is dropped.
export function readPrograms(value: unknown): Program[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((v): Program[] => {
    if (!v || typeof v !== 'object') return [];
    const p = v as Record<string, unknown>;
    if (typeof p.key !== 'string' || p.key === '' || !KINDS.includes(p.kind as ProgramKind) || typeof p.label !== 'string') return [];
    const program: Program = {
      key: p.key,
      kind: p.kind as ProgramKind,
      workstreamId: typeof p.workstreamId === 'string' ? p.workstreamId : null,
      label: p.label,
    };
    if (typeof p.folder === 'string') program.folder = p.folder;
    if (typeof p.title === 'string') program.title = p.title;
    if (typeof p.tool === 'string') program.tool = p.tool;
    if (typeof p.headless === 'boolean') program.headless = p.headless;
    if (typeof p.identity === 'string') program.identity = p.identity;
    if (typeof p.projectId === 'string') program.projectId = p.projectId;
    if (typeof p.url === 'string') program.url = p.url;
    return [program];
  });
}

// The core's word on what still runs: its terminal sessions (ended
// programs of a page that saw their end are not in the stored list) and its
// dev servers; null where it could not be asked.
export interface CoreRunning {
  sessions: string[] | null;
  devServers: string[] | null;
}

// The stored programs the core still runs, marked as carried over. A list
// the core could not be asked for keeps its programs: better asked about
// than forgotten.
export function carriedOver(stored: Program[], core: CoreRunning): Program[] {
  const sessions = core.sessions && new Set(core.sessions);
  const servers = core.devServers && new Set(core.devServers.map(devKey));
  return stored
    .filter((p) => {
      const known = p.kind === 'dev-server' ? servers : sessions;
      return known === null || known.has(p.key);
    })
    .map((p) => ({ ...p, carried: true }));
}

export function watchPrograms(listen: Listen, store?: ProgramStore) {
  const live = new Map<string, Program>();
  const watchers = new Set<() => void>();
  let snapshot: Program[] = [];
  // Only the latest list is written; a write waits for the one before it.
  let saving: Promise<unknown> = Promise.resolve();
  let dirty = false;
  const persist = () => {
    if (!store || dirty) return;
    dirty = true;
    saving = saving.then(() => {
      dirty = false;
      return store.save(snapshot.map(({ carried: _carried, ...p }) => p)).catch(console.error);
    });
  };
  const changed = () => {
    snapshot = [...live.values()];
    persist();
    for (const w of watchers) w();
  };
  // Ends seen before the start's answer came back (a program that exits at
  // once) keep it from being listed as running.
  const ended: string[] = [];
  const stop = (key: string) => {
    ended.push(key);
    if (ended.length > 64) ended.shift();
    if (live.delete(key)) changed();
  };
  const note = (key: string, patch: Partial<Omit<Program, 'key' | 'kind'>>) => {
    const p = live.get(key);
    if (!p || Object.entries(patch).every(([k, v]) => p[k as keyof Program] === v)) return;
    live.set(key, { ...p, ...patch });
    changed();
  };
  let listening = false;
  const startListening = () => {
    if (listening) return;
    listening = true;
    const fail = (e: unknown) => console.error(e);
    listen('pty-exit', ({ payload }) => stop(payload.sessionId)).catch(fail);
    listen('session-event', ({ payload }) => {
      if ((payload.eventType === 'status' || payload.eventType === 'error') && EXITED.test(payload.content)) stop(payload.sessionId);
    }).catch(fail);
    listen('dev-server-event', ({ payload }) => {
      const key = devKey(payload.projectId);
      if (payload.eventType === 'stopped') stop(key);
      else if (payload.eventType === 'ready') note(key, { url: payload.url });
    }).catch(fail);
  };

  let restoredDone: () => void = () => {};
  const restored = new Promise<void>((resolve) => (restoredDone = resolve));

  return {
    // The client's invoke, with every start and stop noted.
    wrap(invoke: Invoke): Invoke {
      return (async (command: CommandName, ...rest: unknown[]) => {
        const args = (rest[0] ?? {}) as Args;
        const before = effectOf(command, args, '');
        if (before !== null) startListening();
        // A key used again (a restarted run) starts afresh.
        for (const key of [before && 'start' in before ? before.start.key : '', str(args.sessionKey)]) {
          const at = key ? ended.indexOf(key) : -1;
          if (at >= 0) ended.splice(at, 1);
        }
        const result = await (invoke as (c: string, a?: unknown) => Promise<unknown>)(command, rest[0]);
        const effect = effectOf(command, args, result);
        if (effect && 'start' in effect && effect.start.key && !ended.includes(effect.start.key)) {
          live.set(effect.start.key, effect.start);
          changed();
        } else if (effect && 'stop' in effect) stop(effect.stop);
        return result;
      }) as Invoke;
    },
    // What an earlier load of the page left running, checked against the
    // core's lists; call once at start. Settles `restored` either way.
    async restore(invoke: Invoke) {
      try {
        const stored = readPrograms(store ? await store.load() : []);
        if (stored.length === 0) return;
        startListening();
        const [sessions, servers] = await Promise.all([
          invoke('pty_list_sessions').catch(() => null),
          invoke('get_dev_server_errors', {}).then(
            (r) => r.devServers.map((d) => d.projectId),
            () => null,
          ),
        ]);
        let added = false;
        for (const p of carriedOver(stored, { sessions, devServers: servers })) {
          if (live.has(p.key) || ended.includes(p.key)) continue;
          live.set(p.key, p);
          added = true;
        }
        // Written back also when nothing was kept: the gone ones leave the store.
        if (added) changed();
        else persist();
      } catch (error) {
        console.error('what the last page started could not be read', error);
      } finally {
        restoredDone();
      }
    },
    restored,
    // Tells more of a running program (its title, its workstream).
    note,
    get: (key: string) => live.get(key) ?? null,
    list: () => snapshot,
    subscribe(watch: () => void) {
      watchers.add(watch);
      return () => void watchers.delete(watch);
    },
  };
}

export type Programs = ReturnType<typeof watchPrograms>;

export function agentRunning(programs: Program[], workstreamId: string): boolean {
  return programs.some((p) => p.kind === 'agent' && p.workstreamId === workstreamId);
}

// The store of this run of the program: kept in the core's memory, never on
// disk, so a new start of the program finds nothing.
const RUNNING_STORE = 'running.json';
const RUNNING_KEY = 'programs';

export function runStore(invoke: Invoke): ProgramStore {
  let rid: Promise<number> | null = null;
  const open = () => (rid ??= invoke('plugin:store|load', { path: RUNNING_STORE, options: { autoSave: false } }));
  return {
    async load() {
      const [value] = await invoke('plugin:store|get', { rid: await open(), key: RUNNING_KEY });
      return value;
    },
    async save(list) {
      await invoke('plugin:store|set', { rid: await open(), key: RUNNING_KEY, value: list });
    },
  };
}

// The programs this window started that still run: shells, agents and dev
// servers. Seen from the commands that start and stop them and the events
// that tell of their end, so the sidebar can say "Agent running" and closing
// the window can ask first.
import type { CommandName, Invoke, Listen } from './commands';
import { folderName } from './store';

export type ProgramKind = 'terminal' | 'agent' | 'dev-server';

export interface Program {
  key: string;
  kind: ProgramKind;
  workstreamId: string | null;
  label: string;
}

type Args = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const EXITED = /^exited:-?\d+$/;

// What a command that answered `result` starts or stops.
export function effectOf(
  command: string,
  args: Args,
  result: unknown,
): { start: Program } | { stop: string } | null {
  const where = (path: unknown) => (str(path) ? ` in ${folderName(str(path))}` : '');
  switch (command) {
    case 'pty_spawn':
      return { start: { key: str(result), kind: 'terminal', workstreamId: str(args.workstreamId) || null, label: `Terminal${where(args.worktreePath)}` } };
    case 'pty_spawn_command':
      return { start: { key: str(result), kind: 'terminal', workstreamId: null, label: `${folderName(str(args.program))}${where(args.cwd)}` } };
    case 'spawn_terminal_agent':
    case 'resume_terminal_agent':
      return { start: { key: str(result), kind: 'agent', workstreamId: str(args.workstreamId) || null, label: `${str(args.agentCli)} agent${where(args.worktreePath)}` } };
    case 'spawn_agent':
      return { start: { key: str(args.sessionId) || str(result), kind: 'agent', workstreamId: str(args.workstreamId) || null, label: `${str(args.agentCli)} agent${where(args.worktreePath)}` } };
    case 'start_dev_server':
      return { start: { key: `dev:${str(args.projectId)}`, kind: 'dev-server', workstreamId: null, label: `Dev server${where(args.cwd)}` } };
    case 'pty_kill':
    case 'kill_agent':
      return { stop: str(args.sessionId) };
    case 'stop_dev_server':
      return { stop: `dev:${str(args.projectId)}` };
    default:
      return null;
  }
}

export function watchPrograms(listen: Listen) {
  const live = new Map<string, Program>();
  const watchers = new Set<() => void>();
  let snapshot: Program[] = [];
  const changed = () => {
    snapshot = [...live.values()];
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
      if (payload.eventType === 'stopped') stop(`dev:${payload.projectId}`);
    }).catch(fail);
  };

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

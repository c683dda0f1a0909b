// Which repository folders may have changed on disk, as seen from the
// page's own calls and the core's events: a git action of the window (told
// once it has settled, whatever it answered), the end of an agent run or of
// a program started in a folder, a line typed into a shell there, and any
// change on disk in a worktree a view follows (whoever made it: an agent in
// a terminal, an editor, a dev server). Views that show a repository's
// state read it again when told.
import type { CommandName, Invoke, Listen } from './commands';

type Args = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const EXITED = /^exited:-?\d+$/;

// Commands that may change a repository, and the argument naming where.
const WRITES: Partial<Record<CommandName, string>> = {
  git_stage_all: 'worktreePath',
  git_stage_file: 'worktreePath',
  git_unstage_file: 'worktreePath',
  git_commit_staged: 'worktreePath',
  git_stash_push: 'worktreePath',
  git_stash_pop: 'worktreePath',
  git_rebase_onto_main: 'worktreePath',
  git_checkpoint: 'worktreePath',
  git_fetch_all: 'projectPath',
  git_pull_main: 'projectPath',
  git_push_branch: 'projectPath',
  git_merge: 'projectPath',
  git_squash_merge: 'projectPath',
  git_delete_branch: 'projectPath',
  git_sync_working_dir: 'projectPath',
  git_update_checkout: 'projectPath',
  create_worktree: 'projectPath',
  reopen_worktree: 'projectPath',
  remove_worktree: 'projectPath',
  init_git_repo: 'path',
  write_text_file: 'path',
};

// Commands that start a session in a folder: the folder's argument.
const SESSIONS: Partial<Record<CommandName, string>> = {
  pty_spawn: 'worktreePath',
  pty_spawn_command: 'cwd',
  spawn_agent: 'worktreePath',
  spawn_terminal_agent: 'worktreePath',
  resume_terminal_agent: 'worktreePath',
};

// After a line typed into a shell, the folder is told at these delays: a
// quick command has ended by the first, most others by the second.
export const TYPED_DELAYS = [700, 3000];

const trimSlash = (p: string) => (p.length > 1 ? p.replace(/\/+$/, '') : p);

// Whether a change told for `changed` concerns a view of `folder`: the same
// folder, one inside the other (a file written in a worktree, a worktree
// under its project).
export function concerns(changed: string, folder: string): boolean {
  const a = trimSlash(changed);
  const b = trimSlash(folder);
  if (a === '' || b === '') return false;
  return a === b || a.startsWith(`${b}/`) || b.startsWith(`${a}/`);
}

export interface Timers {
  set(run: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}
const realTimers: Timers = { set: (run, ms) => setTimeout(run, ms), clear: (h) => clearTimeout(h as number) };

export function watchActivity(listen: Listen, timers: Timers = realTimers) {
  const watchers = new Set<(folder: string) => void>();
  const sessions = new Map<string, string>();
  const typed = new Map<string, unknown[]>();
  const tell = (folder: string) => {
    if (!folder) return;
    for (const w of [...watchers]) w(folder);
  };
  // Ends seen before the start's answer came back (a program that exits at once).
  const early: string[] = [];
  const ended = (sessionId: string) => {
    const folder = sessions.get(sessionId);
    if (folder === undefined) {
      early.push(sessionId);
      if (early.length > 64) early.shift();
      return;
    }
    sessions.delete(sessionId);
    for (const h of typed.get(sessionId) ?? []) timers.clear(h);
    typed.delete(sessionId);
    tell(folder);
  };
  let listening = false;
  const startListening = () => {
    if (listening) return;
    listening = true;
    const fail = (e: unknown) => console.error(e);
    listen('pty-exit', ({ payload }) => ended(payload.sessionId)).catch(fail);
    listen('session-event', ({ payload }) => {
      if ((payload.eventType === 'status' || payload.eventType === 'error') && EXITED.test(payload.content)) {
        ended(payload.sessionId);
      }
    }).catch(fail);
  };
  const typedInto = (sessionId: string, data: string) => {
    const folder = sessions.get(sessionId);
    if (folder === undefined || !/[\r\n]/.test(data)) return;
    for (const h of typed.get(sessionId) ?? []) timers.clear(h);
    typed.set(
      sessionId,
      TYPED_DELAYS.map((ms) => timers.set(() => tell(folder), ms)),
    );
  };

  // Worktrees followed on disk, with the number of views following each;
  // the core is handed the whole set whenever it changes.
  const followed = new Map<string, number>();
  let inner: Invoke | null = null;
  let heard: Promise<unknown> | null = null;
  let sending = false;
  let again = false;
  const hear = () =>
    (heard ??= listen('worktree-changed', ({ payload }) => tell(payload.path)).catch((e) => console.error(e)));
  const send = async () => {
    again = true;
    if (sending || !inner) return;
    sending = true;
    try {
      await hear();
      while (again) {
        again = false;
        await inner('watch_worktrees', { paths: [...followed.keys()] }).catch((e) => console.error(e));
      }
    } finally {
      sending = false;
    }
  };

  return {
    // The client's invoke, with every change it may make told.
    wrap(invoke: Invoke): Invoke {
      inner = invoke;
      return (async (command: CommandName, ...rest: unknown[]) => {
        const args = (rest[0] ?? {}) as Args;
        const session = SESSIONS[command];
        if (session) startListening();
        const known = command === 'spawn_agent' ? str(args.sessionId) : '';
        if (session && known) sessions.set(known, str(args[session]));
        if (command === 'pty_write') typedInto(str(args.sessionId), str(args.data));
        const call = (invoke as (c: string, a?: unknown) => Promise<unknown>)(command, rest[0]);
        const where = WRITES[command];
        if (where) void call.then(() => tell(str(args[where])), () => tell(str(args[where])));
        // A worktree made again at its old place is followed anew.
        if ((command === 'reopen_worktree' || command === 'create_worktree') && followed.size > 0) {
          void call.then(() => send(), () => undefined);
        }
        let result: unknown;
        try {
          result = await call;
        } catch (e) {
          if (known) sessions.delete(known);
          throw e;
        }
        const id = str(result);
        if (session && !known && id) {
          sessions.set(id, str(args[session]));
          const at = early.indexOf(id);
          if (at >= 0) {
            early.splice(at, 1);
            ended(id);
          }
        }
        return result;
      }) as Invoke;
    },
    // Calls `watch` with each folder told; answers the unsubscribe.
    subscribe(watch: (folder: string) => void) {
      watchers.add(watch);
      return () => void watchers.delete(watch);
    },
    // Told by views of changes the page made other than through a command.
    tell,
    // Follows `folder` on disk until the answered release is called.
    follow(folder: string) {
      if (!folder) return () => undefined;
      followed.set(folder, (followed.get(folder) ?? 0) + 1);
      if (followed.get(folder) === 1) void send();
      let released = false;
      return () => {
        if (released) return;
        released = true;
        const n = (followed.get(folder) ?? 1) - 1;
        if (n > 0) followed.set(folder, n);
        else {
          followed.delete(folder);
          void send();
        }
      };
    },
  };
}

export type Activity = ReturnType<typeof watchActivity>;

// What runs in a workstream about to be removed, named for its question
// ("Stops: the dev server on :40721, 1 shell"), and ending it before its
// folder goes: agent runs and shells at once, dev servers with the grace a
// stop gives them, waited for until their process has ended.
import type { Invoke, Listen } from './commands';
import type { Program } from './running';
import type { WorkstreamRow } from './store';

const trim = (p: string) => (p.length > 1 ? p.replace(/\/+$/, '') : p);

// Whether `folder` is `root` or lies inside it.
export function within(folder: string | undefined | null, root: string): boolean {
  if (!folder || !root) return false;
  const f = trim(folder);
  const r = trim(root);
  return f === r || f.startsWith(r === '/' ? '/' : `${r}/`);
}

// The programs of the workstream: started for it, or in its folder. Dev
// servers the core runs for a folder in it (`coreServers`, their folders)
// count too, also those this page never heard of.
export function runningFor(list: Program[], w: Pick<WorkstreamRow, 'id' | 'worktreePath'>, coreServers: string[] = []): Program[] {
  const mine = list.filter(
    (p) => p.workstreamId === w.id || within(p.folder, w.worktreePath) || (p.kind === 'dev-server' && within(p.projectId, w.worktreePath)),
  );
  for (const folder of coreServers) {
    if (!within(folder, w.worktreePath) || mine.some((p) => p.kind === 'dev-server' && p.projectId === folder)) continue;
    mine.push({ key: `dev:${folder}`, kind: 'dev-server', workstreamId: null, folder, projectId: folder, url: null, label: 'dev server' });
  }
  return mine;
}

// The folders the core runs a dev server for; none when it cannot be asked.
export async function runningServers(invoke: Invoke): Promise<string[]> {
  try {
    return (await invoke('get_dev_server_errors', {})).devServers.map((d) => d.projectId);
  } catch {
    return [];
  }
}

export function portOf(url: string | null | undefined): number | null {
  if (!url) return null;
  try {
    const port = new URL(url).port;
    return port ? Number(port) : null;
  } catch {
    return null;
  }
}

const counted = (n: number, one: string, many: string) => (n === 1 ? `1 ${one}` : `${n} ${many}`);

// The question's line of what the removal stops; null when nothing runs.
export function stopsText(list: Program[]): string | null {
  const servers = list.filter((p) => p.kind === 'dev-server');
  const agents = list.filter((p) => p.kind === 'agent').length;
  const shells = list.filter((p) => p.kind === 'terminal').length;
  const parts: string[] = [];
  if (servers.length === 1) {
    const port = portOf(servers[0].url);
    parts.push(port ? `the dev server on :${port}` : 'the dev server');
  } else if (servers.length > 1) parts.push(`${servers.length} dev servers`);
  if (agents > 0) parts.push(counted(agents, 'agent run', 'agent runs'));
  if (shells > 0) parts.push(counted(shells, 'shell', 'shells'));
  return parts.length > 0 ? `Stops: ${parts.join(', ')}` : null;
}

// The core's answer when the server ended before it was asked to stop.
const NOT_RUNNING = 'No dev server running for this project';
// A stop gives the server 5 s before SIGKILL; the rest is margin.
export const SERVER_END_LIMIT_MS = 15_000;

// Stops one dev server and settles once its process has ended.
async function stopServer(core: { invoke: Invoke; listen: Listen }, p: Program, limitMs: number): Promise<void> {
  const folder = p.projectId ?? '';
  let settle: (ended: boolean) => void = () => {};
  const ended = new Promise<boolean>((resolve) => (settle = resolve));
  const unlisten = await core.listen('dev-server-event', ({ payload }) => {
    if (payload.projectId === folder && payload.eventType === 'stopped' && payload.content.startsWith('Process exited')) settle(true);
  });
  const timer = setTimeout(() => settle(false), limitMs);
  try {
    try {
      await core.invoke('stop_dev_server', { projectId: folder });
    } catch (e) {
      if (String(e).includes(NOT_RUNNING)) return;
      throw e;
    }
    if (!(await ended)) {
      const port = portOf(p.url);
      throw new Error(`The dev server${port ? ` on :${port}` : ''} did not end within ${Math.round(limitMs / 1000)} s.`);
    }
  } finally {
    clearTimeout(timer);
    await unlisten();
  }
}

// Ends every program of `list`; `onStep` is told what it waits for.
export async function stopRunning(
  core: { invoke: Invoke; listen: Listen },
  list: Program[],
  onStep: (text: string) => void = () => {},
  limitMs = SERVER_END_LIMIT_MS,
): Promise<void> {
  const servers = list.filter((p) => p.kind === 'dev-server');
  const others = list.filter((p) => p.kind !== 'dev-server');
  if (others.length > 0) onStep('Stopping what runs in it…');
  // A session that ended meanwhile is no failure: it is gone either way.
  await Promise.allSettled(
    others.map((p) => (p.kind === 'agent' && p.headless ? core.invoke('kill_agent', { sessionId: p.key }) : core.invoke('pty_kill', { sessionId: p.key }))),
  );
  if (servers.length > 0) onStep(servers.length === 1 ? `Stopping ${stopsText(servers)!.slice('Stops: '.length)}…` : 'Stopping the dev servers…');
  await Promise.all(servers.map((p) => stopServer(core, p, limitMs)));
}

// The default branch a workstream's branch is squash merged into: its
// commits are not on it, but what they change is. git's deletion that the
// removal does keeps such a branch as it keeps unmerged work, so the
// question says so and offers to delete it too. Null otherwise, and when
// it cannot be asked.
export async function squashMergedInto(invoke: Invoke, projectPath: string, branchName: string): Promise<string | null> {
  try {
    const history = await invoke('git_branch_history', { projectPath, branchName });
    // Contained in the default branch (mergeInfo), the removal deletes it anyway.
    if (!history.branchExists || history.ahead === 0 || history.mergeInfo) return null;
    return (await invoke('git_branch_content_merged', { projectPath, branchName })) ? history.defaultBranch : null;
  } catch {
    return null;
  }
}

// The question's line of a squash-merged branch.
export const squashMergedText = (branch: string, defaultBranch: string) =>
  `The branch ${branch} is squash merged into ${defaultBranch}: its changes are on ${defaultBranch}.`;

// The words of a workstream's view and what it remembers across a reload
// of the page: the manual checkpoint's answer in plain words, the automatic
// checkpoints in one line, its terminal tabs' names, and the tab each
// workstream had open.
import type { Checkpoint } from './workstreamList';

export const NOTHING_TO_COMMIT = 'Nothing to commit — working tree clean';

const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`;

// "git_checkpoint" answers git's own lines ("[vantorel/x 89d36eb] checkpoint
// … — 2 files changed" and its summary); the header says what happened.
export function checkpointSaved(answer: string): string {
  const text = answer.trim();
  if (text === NOTHING_TO_COMMIT) return 'Nothing to save: no changes since the last commit.';
  const head = /^\[[^\]\s]+(?: \([^)]*\))* ([0-9a-f]{7,40})\]/m.exec(text);
  if (!head) return text.split('\n')[0];
  const files = /(\d+) files? changed/.exec(text);
  return files ? `Checkpoint ${head[1]} saved: ${plural(Number(files[1]), 'file')}` : `Checkpoint ${head[1]} saved`;
}

// An automatic checkpoint as the review pane tells it: how many files and
// the commit they are in ("Auto-saved 3 files as 89d36eb").
export const autoSavedText = (files: number, hash: string) => `Auto-saved ${plural(files, 'file')} as ${hash.slice(0, 7)}`;

// The subject the automatic checkpoints (the one made on closing included) start with.
export const AUTO_SAVE_SUBJECT = 'checkpoint: auto-save';

// The newest automatic checkpoint among a branch's commits (newest first).
export const lastAutoSave = (commits: readonly { message: string; timestamp: number }[]): number | null =>
  commits.find((c) => c.message.startsWith(AUTO_SAVE_SUBJECT))?.timestamp ?? null;

const when = (s: number, time: (s: number) => string) => {
  const at = new Date(s * 1000);
  const today = new Date().toDateString() === at.toDateString();
  return today ? time(s) : `${at.toLocaleDateString()} ${time(s)}`;
};

// The automatic checkpoints of this session, short enough for one line;
// before the first, the last one the branch holds (an earlier run's).
export function autoCheckpointText(
  checkpoints: readonly Checkpoint[],
  time = (s: number) => new Date(s * 1000).toLocaleTimeString(),
  lastSaved: number | null = null,
): string {
  if (checkpoints.length === 0 && lastSaved !== null) return `Last auto-save ${when(lastSaved, time)} · every 5 min`;
  if (checkpoints.length === 0) return 'Auto-checkpoint every 5 min: none yet';
  const last = checkpoints[checkpoints.length - 1];
  return `Auto-checkpoint ${time(last.timestamp)} · ${checkpoints.length} this session`;
}

// A terminal tab reads as its number and what runs in it ("2 · vim"): two
// shells are never two tabs both called "bash".
export const tabText = (n: number, title: string) => `${n} · ${title}`;
// What the window calls a shell's program when it asks before closing.
export const runLabel = (n: number, title: string, workstream: string) =>
  `${title} in ${workstream}${n > 1 ? ` (shell ${n})` : ''}`;

// ---- the open tab of each workstream, kept across a reload ---------------

const tabKey = (workstreamId: string) => `vantorel.workstreamTab.${workstreamId}`;

export function storedTab(workstreamId: string, known: readonly string[], fallback: string): string {
  try {
    const tab = window.localStorage.getItem(tabKey(workstreamId));
    return tab !== null && known.includes(tab) ? tab : fallback;
  } catch {
    return fallback;
  }
}

export function storeTab(workstreamId: string, tab: string) {
  try {
    window.localStorage.setItem(tabKey(workstreamId), tab);
  } catch {
    // No storage: the tab is not kept across a reload.
  }
}

export function forgetTab(workstreamId: string) {
  try {
    window.localStorage.removeItem(tabKey(workstreamId));
  } catch {
    // nothing kept
  }
}

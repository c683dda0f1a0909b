// The latest reading of each worktree that a view applied (the review
// pane's), as `changesKey`, with when it began. A view that does not read
// the worktree itself (the workstream's header) tells from it when the
// state its notice told has changed, and waits for a reading begun after
// its action before telling the result.
interface Reading {
  key: string | null;
  began: number;
}

export function worktreeReadings() {
  const latest = new Map<string, Reading>();
  const listeners = new Set<() => void>();
  const subscribe = (listener: () => void) => {
    listeners.add(listener);
    return () => void listeners.delete(listener);
  };
  return {
    // Only the newest reading of a view is applied: each one applied is later than the one before.
    applied(path: string, key: string | null, began: number) {
      latest.set(path, { key, began });
      for (const l of [...listeners]) l();
    },
    key: (path: string): string | null => latest.get(path)?.key ?? null,
    subscribe,
    // Settles once a reading of `path` begun at `since` or later is applied,
    // or after `limitMs` when no view reads it.
    after(path: string, since: number, limitMs = 5000): Promise<void> {
      return new Promise((resolve) => {
        let stop = () => {};
        const timer = setTimeout(() => {
          stop();
          resolve();
        }, limitMs);
        const check = () => {
          if ((latest.get(path)?.began ?? -Infinity) < since) return;
          clearTimeout(timer);
          stop();
          resolve();
        };
        stop = subscribe(check);
        check();
      });
    },
  };
}

export const readings = worktreeReadings();

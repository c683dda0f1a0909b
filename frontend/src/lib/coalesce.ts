// A reading that may be asked for again while it runs (focus, events,
// Refresh): at most one runs, and asks made meanwhile become one more run
// after it, so slow readings of big worktrees do not pile up.
export function coalesce(run: () => Promise<void>): () => Promise<void> {
  let current: Promise<void> | null = null;
  let again: Promise<void> | null = null;
  const start = (): Promise<void> => {
    current = run().finally(() => {
      current = null;
    });
    return current;
  };
  return () => {
    if (!current) return start();
    if (!again) {
      again = current
        .catch(() => undefined)
        .then(() => {
          again = null;
          return start();
        });
    }
    return again;
  };
}

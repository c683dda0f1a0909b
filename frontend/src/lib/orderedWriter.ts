// Each asynchronous command runs as a task of its own, so two calls sent at
// once can reach the core in either order. A call waits for the answer to
// the one before it; what comes meanwhile is merged into the next call.
export function orderedSender<T>(
  send: (value: T) => Promise<unknown>,
  merge: (queued: T, next: T) => T,
  onError: (error: unknown) => void,
): (value: T) => void {
  let pending: { value: T } | null = null;
  let inFlight = false;
  const pump = async () => {
    inFlight = true;
    while (pending) {
      const { value } = pending;
      pending = null;
      try {
        await send(value);
      } catch (error) {
        onError(error);
      }
    }
    inFlight = false;
  };
  return (value: T) => {
    pending = pending ? { value: merge(pending.value, value) } : { value };
    if (!inFlight) void pump();
  };
}

// Keystrokes: what is typed while a write is unanswered goes out together.
export function orderedWriter(
  send: (data: string) => Promise<unknown>,
  onError: (error: unknown) => void,
): (data: string) => void {
  return orderedSender(send, (queued, next) => queued + next, onError);
}

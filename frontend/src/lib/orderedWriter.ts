// Each asynchronous command runs as a task of its own, so two writes sent at
// once can reach the terminal in either order. A write waits for the one
// before it; what is typed meanwhile goes out together in the next write.
export function orderedWriter(
  send: (data: string) => Promise<unknown>,
  onError: (error: unknown) => void,
): (data: string) => void {
  let pending = '';
  let inFlight = false;
  const pump = async () => {
    inFlight = true;
    while (pending) {
      const data = pending;
      pending = '';
      try {
        await send(data);
      } catch (error) {
        onError(error);
      }
    }
    inFlight = false;
  };
  return (data: string) => {
    pending += data;
    if (!inFlight) void pump();
  };
}

import { useEffect } from 'react';
import { invoke } from '../ipc';
import { notifyRunEnded } from './desktop';

// A run's end, told once per run when its exit code arrives.
export function useRunEndNotification(exitCode: number | null, sessionId: string | null): void {
  useEffect(() => {
    if (exitCode === null || sessionId === null) return;
    const body = exitCode === 0 ? 'The agent run finished.' : `The agent run ended with exit code ${exitCode}.`;
    notifyRunEnded(invoke, 'Vantorel', body).catch(console.error);
  }, [exitCode, sessionId]);
}

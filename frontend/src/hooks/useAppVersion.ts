import { useEffect, useState } from 'react';
import { invoke } from '../lib/ipc';

export type VersionState = { status: 'loading' } | { status: 'ready'; version: string } | { status: 'error'; error: string };

export function useAppVersion(): VersionState {
  const [state, setState] = useState<VersionState>({ status: 'loading' });
  useEffect(() => {
    let alive = true;
    invoke('plugin:app|version')
      .then((version) => alive && setState({ status: 'ready', version }))
      .catch((error) => alive && setState({ status: 'error', error: String(error) }));
    return () => {
      alive = false;
    };
  }, []);
  return state;
}

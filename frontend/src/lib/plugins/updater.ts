// The settings page's update check as states the panel shows.
import type { Invoke, UpdateInfo } from '../commands';

export type UpdateState =
  | { status: 'idle' }
  | { status: 'checking' }
  | { status: 'current' }
  | { status: 'available'; update: UpdateInfo }
  | { status: 'error'; message: string };

export async function checkForUpdate(invoke: Invoke): Promise<UpdateState> {
  try {
    const update = await invoke('plugin:updater|check');
    return update ? { status: 'available', update } : { status: 'current' };
  } catch (err) {
    return { status: 'error', message: `${String(err)}. Check the network connection and try again.` };
  }
}

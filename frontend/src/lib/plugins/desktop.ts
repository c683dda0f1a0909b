// Dialogs and notifications through the shell plugins.
import type { Invoke } from '../commands';

// The chosen folder, or null when the user cancelled.
export async function chooseFolder(call: Invoke, title = 'Choose a project folder'): Promise<string | null> {
  const picked = await call('plugin:dialog|open', { options: { directory: true, multiple: false, title } });
  if (Array.isArray(picked)) return picked[0] ?? null;
  return picked;
}

// Whether a window of this label is still there: one closed from its own
// title bar tells the page nothing. Any other failure says nothing of it.
export async function windowExists(call: Invoke, label: string): Promise<boolean> {
  try {
    await call('plugin:window|is_visible', { label });
    return true;
  } catch (err) {
    return !String(err).startsWith('There is no window labelled');
  }
}

// Tells the user a run ended, only while they look elsewhere.
export async function notifyRunEnded(call: Invoke, title: string, body: string): Promise<boolean> {
  if (await call('plugin:window|is_focused')) return false;
  await call('plugin:notification|notify', { options: { title, body } });
  return true;
}


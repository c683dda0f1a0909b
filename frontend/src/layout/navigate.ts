// Opening an app page from any screen without reaching for the sidebar's
// button: the layout listens and selects the page.
const EVENT = 'vantorel-open-page';

export function openPage(id: string) {
  window.dispatchEvent(new CustomEvent<string>(EVENT, { detail: id }));
}

export function onOpenPage(open: (id: string) => void): () => void {
  const on = (e: Event) => open((e as CustomEvent<string>).detail);
  window.addEventListener(EVENT, on);
  return () => window.removeEventListener(EVENT, on);
}

// A new shell in a workstream's Terminals tab (Ctrl+Shift+T): the view of
// that workstream opens the tab and the tab opens the shell.
const NEW_SHELL = 'vantorel-new-shell';

export function requestNewShell(workstreamId: string) {
  window.dispatchEvent(new CustomEvent<string>(NEW_SHELL, { detail: workstreamId }));
}

export function onNewShell(workstreamId: string, open: () => void): () => void {
  const on = (e: Event) => (e as CustomEvent<string>).detail === workstreamId && open();
  window.addEventListener(NEW_SHELL, on);
  return () => window.removeEventListener(NEW_SHELL, on);
}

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

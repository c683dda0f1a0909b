// The page zoom is CSS zoom on the root element. Under it WebKit gives mouse
// positions in window pixels but element boxes in the page's zoomed pixels,
// so code that puts the two together has to know the zoom: a terminal keeps
// its own part of the page at zoom 1 (xterm.js maps the mouse from both),
// and a menu opened at the pointer converts the pointer's position.

type Listener = (zoom: number) => void;

let current = 1;
const listeners = new Set<Listener>();

export function setPageZoom(zoom: number) {
  current = zoom;
  (document.documentElement.style as CSSStyleDeclaration & { zoom: string }).zoom = String(zoom);
  for (const l of [...listeners]) l(zoom);
}

export const pageZoom = () => current;

export function onPageZoom(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// A mouse event's position in the page's own pixels, as element boxes are.
export function pointerInPage(e: { clientX: number; clientY: number }) {
  return { x: e.clientX / current, y: e.clientY / current };
}

// What the window remembers between starts: pane widths, the page zoom and
// the folders recently added. Kept in the page's local storage; a value that
// is missing or malformed reads as the default.

const ZOOM_KEY = 'vantorel.zoom';
const PANES_KEY = 'vantorel.panes';
const RECENT_KEY = 'vantorel.recentFolders';

function read(key: string): unknown {
  try {
    const raw = window.localStorage.getItem(key);
    return raw === null ? undefined : JSON.parse(raw);
  } catch {
    return undefined;
  }
}

function write(key: string, value: unknown) {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // No storage: the value lasts until the page reloads.
  }
}

// ---- zoom -----------------------------------------------------------------

export const ZOOM_STEPS = [0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];

// The next step up (+1) or down (-1) from `current`; 0 resets to 100 %.
export function nextZoom(current: number, direction: -1 | 0 | 1): number {
  if (direction === 0) return 1;
  if (direction > 0) return ZOOM_STEPS.find((z) => z > current + 0.001) ?? ZOOM_STEPS[ZOOM_STEPS.length - 1];
  return [...ZOOM_STEPS].reverse().find((z) => z < current - 0.001) ?? ZOOM_STEPS[0];
}

export function storedZoom(): number {
  const z = read(ZOOM_KEY);
  return typeof z === 'number' && z >= ZOOM_STEPS[0] && z <= ZOOM_STEPS[ZOOM_STEPS.length - 1] ? z : 1;
}

export const storeZoom = (z: number) => write(ZOOM_KEY, z);

// ---- panes ----------------------------------------------------------------

export interface PaneSizes {
  sidebar: number;
  review: number;
}

export const DEFAULT_PANES: PaneSizes = { sidebar: 240, review: 420 };
export const PANE_LIMITS = { sidebar: [180, 420], review: [260, 900], main: 440 } as const;
// The two splitters between the panes.
export const SPLITTERS = 12;

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), Math.max(lo, hi));

// Widths that leave the main pane at least its minimum in a window `width`
// CSS pixels wide: the review pane gives way first, then the sidebar; at
// the very least each keeps its own minimum.
export function fitPanes(sizes: PaneSizes, width: number): PaneSizes {
  const sidebar = clamp(Math.round(sizes.sidebar), PANE_LIMITS.sidebar[0], PANE_LIMITS.sidebar[1]);
  const review = clamp(
    Math.round(sizes.review),
    PANE_LIMITS.review[0],
    Math.min(PANE_LIMITS.review[1], width - sidebar - PANE_LIMITS.main - SPLITTERS),
  );
  return { sidebar: clamp(sidebar, PANE_LIMITS.sidebar[0], width - review - PANE_LIMITS.main - SPLITTERS), review };
}

export function storedPanes(): PaneSizes {
  const v = read(PANES_KEY) as Partial<PaneSizes> | undefined;
  const num = (x: unknown, d: number) => (typeof x === 'number' && Number.isFinite(x) ? x : d);
  return { sidebar: num(v?.sidebar, DEFAULT_PANES.sidebar), review: num(v?.review, DEFAULT_PANES.review) };
}

export const storePanes = (p: PaneSizes) => write(PANES_KEY, p);

// ---- recent folders -------------------------------------------------------

export const RECENT_MAX = 8;

// `path` first, once, the oldest dropped past the limit.
export function withRecent(list: string[], path: string): string[] {
  return [path, ...list.filter((p) => p !== path)].slice(0, RECENT_MAX);
}

export function storedRecent(): string[] {
  const v = read(RECENT_KEY);
  return Array.isArray(v) ? v.filter((p): p is string => typeof p === 'string').slice(0, RECENT_MAX) : [];
}

export const storeRecent = (list: string[]) => write(RECENT_KEY, list);

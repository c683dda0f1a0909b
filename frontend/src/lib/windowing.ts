// Which rows of a long list of equal-height rows are drawn: those in the
// viewport plus a margin on each side. Everything else is one spacer.

export interface RowWindow {
  // First drawn row and one past the last.
  start: number;
  end: number;
  // Pixels above the first drawn row.
  offset: number;
  // Height of the whole list.
  total: number;
}

// Lists up to this many rows are drawn whole.
export const WINDOW_THRESHOLD = 300;

export function rowWindow(scrollTop: number, viewport: number, rowHeight: number, count: number, overscan = 8): RowWindow {
  const total = count * rowHeight;
  if (count === 0 || rowHeight <= 0) return { start: 0, end: 0, offset: 0, total: Math.max(total, 0) };
  // A scroll position past the end (the list just shrank) shows the last rows.
  const top = Math.min(Math.max(scrollTop, 0), Math.max(total - viewport, 0));
  const first = Math.floor(top / rowHeight);
  const shown = Math.ceil((top + Math.max(viewport, 0)) / rowHeight);
  const start = Math.max(first - overscan, 0);
  const end = Math.min(Math.max(shown, first + 1) + overscan, count);
  return { start, end, offset: start * rowHeight, total };
}

// The scroll position that brings row `index` into a viewport of the given
// height with the least movement, or null when it is already in view.
export function scrollToShow(index: number, scrollTop: number, viewport: number, rowHeight: number): number | null {
  const top = index * rowHeight;
  const bottom = top + rowHeight;
  if (top < scrollTop) return top;
  if (bottom > scrollTop + viewport) return Math.max(bottom - viewport, 0);
  return null;
}

// The row a navigation key moves to from `index`, kept inside the list.
export function stepIndex(key: string, index: number, count: number, page: number): number | null {
  if (count === 0) return null;
  const to: Record<string, number> = {
    ArrowDown: index + 1,
    ArrowUp: index - 1,
    PageDown: index + Math.max(page, 1),
    PageUp: index - Math.max(page, 1),
    Home: 0,
    End: count - 1,
  };
  if (!(key in to)) return null;
  return Math.min(Math.max(to[key], 0), count - 1);
}

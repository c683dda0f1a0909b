import {
  memo,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type ReactNode,
} from 'react';
import { rowWindow, scrollToShow, stepIndex, WINDOW_THRESHOLD } from '../lib/windowing';
import './VirtualList.css';

export interface VirtualListProps<T> {
  items: readonly T[];
  // Every row has this height; its content must fit on one line.
  rowHeight: number;
  // Height of the scrolling box; the list scrolls inside it.
  maxHeight: number;
  getKey: (item: T, index: number) => string;
  renderRow: (item: T, index: number) => ReactNode;
  rowClassName?: (item: T) => string | undefined;
  className?: string;
  testId?: string;
  label: string;
  // Lists longer than this draw only the rows in view.
  threshold?: number;
}

const NAV_KEYS = new Set(['ArrowDown', 'ArrowUp', 'PageDown', 'PageUp', 'Home', 'End']);

// A list in a scrolling box of its own. Long lists draw a window of rows
// around the view; arrow keys, Page Up/Down, Home and End move the focus
// from row to row, scrolling rows that are not drawn yet into view.
function VirtualListOf<T>({
  items,
  rowHeight,
  maxHeight,
  getKey,
  renderRow,
  rowClassName,
  className,
  testId,
  label,
  threshold = WINDOW_THRESHOLD,
}: VirtualListProps<T>) {
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [focusRow, setFocusRow] = useState<number | null>(null);
  const virtual = items.length > threshold;
  const viewport = Math.min(maxHeight, items.length * rowHeight);
  const win = virtual
    ? rowWindow(scrollTop, viewport, rowHeight, items.length)
    : { start: 0, end: items.length, offset: 0, total: items.length * rowHeight };

  // The list shrank under the scroll position: follow the browser's clamp.
  useLayoutEffect(() => {
    const el = box.current;
    if (el && el.scrollTop !== scrollTop) setScrollTop(el.scrollTop);
  }, [items.length, scrollTop]);

  useLayoutEffect(() => {
    if (focusRow === null) return;
    const row = box.current?.querySelector<HTMLElement>(`li[data-index="${focusRow}"]`);
    const target = row?.querySelector<HTMLElement>('button, [tabindex]') ?? row;
    if (target) {
      target.focus({ preventScroll: true });
      setFocusRow(null);
    }
  }, [focusRow, win.start, win.end]);

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (!NAV_KEYS.has(e.key) || e.altKey || e.ctrlKey || e.metaKey) return;
    const li = (e.target as HTMLElement).closest('li[data-index]');
    if (!li || !box.current?.contains(li)) return;
    const next = stepIndex(e.key, Number(li.getAttribute('data-index')), items.length, Math.floor(viewport / rowHeight) - 1);
    if (next === null) return;
    e.preventDefault();
    const el = box.current;
    const to = scrollToShow(next, el.scrollTop, el.clientHeight, rowHeight);
    if (to !== null) {
      el.scrollTop = to;
      setScrollTop(el.scrollTop);
    }
    setFocusRow(next);
  };

  const rows: ReactNode[] = [];
  for (let i = win.start; i < win.end; i++) {
    const item = items[i];
    rows.push(
      <li
        key={getKey(item, i)}
        data-index={i}
        className={rowClassName?.(item)}
        style={{ height: rowHeight }}
        aria-posinset={virtual ? i + 1 : undefined}
        aria-setsize={virtual ? items.length : undefined}
      >
        {renderRow(item, i)}
      </li>,
    );
  }

  return (
    <div
      ref={box}
      className="vlist"
      style={{ maxHeight }}
      data-virtual={virtual ? 'true' : 'false'}
      data-testid={testId ? `${testId}-box` : undefined}
      onScroll={virtual ? (e) => setScrollTop(e.currentTarget.scrollTop) : undefined}
      onKeyDown={onKey}
    >
      <div className="vlist-space" style={{ height: win.total }}>
        <ul
          className={className ? `vlist-rows ${className}` : 'vlist-rows'}
          data-testid={testId}
          aria-label={label}
          style={{ transform: `translateY(${win.offset}px)` }}
        >
          {rows}
        </ul>
      </div>
    </div>
  );
}

export const VirtualList = memo(VirtualListOf) as typeof VirtualListOf;

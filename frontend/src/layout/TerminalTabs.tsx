import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { TerminalPanel } from '../components/TerminalPanel';
import type { WorkstreamRow } from '../lib/store';
import { fillPaneHeight } from '../lib/xtermView';
import { runLabel, tabText } from '../lib/workstreamView';
import { onNewShell } from './navigate';

// Tabs outlive a reload of the page, so each comes back in its place (and
// says its shell ended with the page).
function tabsKey(workstreamId: string) {
  return `vantorel.terminalTabs.${workstreamId}`;
}
function savedTabs(workstreamId: string): number[] {
  try {
    const saved: unknown = JSON.parse(window.localStorage.getItem(tabsKey(workstreamId)) ?? '[1]');
    if (Array.isArray(saved)) return saved.filter((n): n is number => Number.isInteger(n) && n > 0);
  } catch {
    // unreadable or no storage: the first tab
  }
  return [1];
}
function saveTabs(workstreamId: string, tabs: number[], current: number) {
  try {
    window.localStorage.setItem(tabsKey(workstreamId), JSON.stringify(tabs));
    window.localStorage.setItem(`${tabsKey(workstreamId)}.current`, String(current));
  } catch {
    // no storage: the tabs are not kept
  }
}
function savedCurrent(workstreamId: string, tabs: number[]): number {
  try {
    const n = Number(window.localStorage.getItem(`${tabsKey(workstreamId)}.current`));
    if (tabs.includes(n)) return n;
  } catch {
    // unreadable or no storage: the first tab
  }
  return tabs[0] ?? 1;
}


// A workstream's shells, each opened in its worktree; the first is there
// from the start, more come as tabs (Ctrl+Shift+T). Hidden tabs keep
// running, and so do they across a reload of the page. Each tab's title
// says what runs in it.
export function TerminalTabs({ workstream }: { workstream: WorkstreamRow }) {
  const [tabs, setTabs] = useState<number[]>(() => savedTabs(workstream.id));
  const [current, setCurrent] = useState(() => savedCurrent(workstream.id, tabs));
  const [titles, setTitles] = useState<Record<number, string>>({});
  const root = useRef<HTMLDivElement>(null);
  const tabButtons = useRef(new Map<number, HTMLButtonElement>());
  useLayoutEffect(() => (root.current ? fillPaneHeight(root.current) : undefined), []);
  useEffect(() => saveTabs(workstream.id, tabs, current), [workstream.id, tabs, current]);

  const titleOf = (n: number) => titles[n] || 'shell';
  const close = (n: number) => {
    const rest = tabs.filter((t) => t !== n);
    setTabs(rest);
    if (current === n && rest.length > 0) setCurrent(rest[rest.length - 1]);
  };
  const open = () => {
    setTabs((now) => {
      const n = Math.max(0, ...now) + 1;
      setCurrent(n);
      return [...now, n];
    });
  };
  useEffect(() => onNewShell(workstream.id, open), [workstream.id]);
  return (
    <div className="terminal-tabs" ref={root}>
      <div role="tablist" aria-label={`Terminals of ${workstream.name}`} className="tab-row">
        {tabs.map((n) => (
          <span key={n} className="tab-with-close">
            <button
              type="button"
              role="tab"
              id={`terminal-tab-${workstream.id}-${n}`}
              aria-selected={current === n}
              aria-controls={`terminal-pane-${workstream.id}-${n}`}
              className="terminal-tab-title"
              title={`${titleOf(n)} — in ${workstream.worktreePath}`}
              data-testid={`terminal-tab-${n}`}
              ref={(b) => (b ? tabButtons.current.set(n, b) : tabButtons.current.delete(n))}
              onClick={() => setCurrent(n)}
            >
              {tabText(n, titleOf(n))}
            </button>
            <button type="button" aria-label={`Close ${titleOf(n)} (tab ${n})`} title={`Close tab ${n}: ${titleOf(n)}`} onClick={() => close(n)}>
              ×
            </button>
          </span>
        ))}
        <button type="button" data-testid="terminal-new-tab" title={`Open another shell in ${workstream.worktreePath} (Ctrl+Shift+T)`} onClick={open}>
          New shell
        </button>
      </div>
      {tabs.length === 0 && <p className="empty">No shell open — press New shell to open one in {workstream.worktreePath}.</p>}
      {tabs.map((n) => (
        <div
          key={n}
          hidden={current !== n}
          className="terminal-tab-pane"
          role="tabpanel"
          id={`terminal-pane-${workstream.id}-${n}`}
          aria-labelledby={`terminal-tab-${workstream.id}-${n}`}
        >
          <TerminalPanel
            fill
            workstreamId={`${workstream.id}:${n}`}
            worktreePath={workstream.worktreePath}
            label={`Terminal ${n}: ${titleOf(n)}`}
            runLabel={(title) => runLabel(n, title, workstream.name)}
            ownerId={workstream.id}
            onTitle={(title) => setTitles((t) => ({ ...t, [n]: title }))}
            onLeave={() => tabButtons.current.get(n)?.focus()}
          />
        </div>
      ))}
    </div>
  );
}

import { useState } from 'react';
import { TerminalPanel } from '../components/TerminalPanel';
import type { WorkstreamRow } from '../lib/store';

// A workstream's shells, each opened in its worktree; the first is there
// from the start, more come as tabs. Hidden tabs keep running.
export function TerminalTabs({ workstream }: { workstream: WorkstreamRow }) {
  const [tabs, setTabs] = useState<number[]>([1]);
  const [current, setCurrent] = useState(1);
  const close = (n: number) => {
    const rest = tabs.filter((t) => t !== n);
    setTabs(rest);
    if (current === n && rest.length > 0) setCurrent(rest[rest.length - 1]);
  };
  return (
    <div className="terminal-tabs">
      <div role="tablist" aria-label={`Terminals of ${workstream.name}`} className="tab-row">
        {tabs.map((n) => (
          <span key={n} className="tab-with-close">
            <button type="button" role="tab" aria-selected={current === n} onClick={() => setCurrent(n)}>
              Shell {n}
            </button>
            <button type="button" aria-label={`Close shell ${n}`} title={`Close shell ${n}`} onClick={() => close(n)}>
              ×
            </button>
          </span>
        ))}
        <button
          type="button"
          data-testid="terminal-new-tab"
          onClick={() => {
            const n = Math.max(0, ...tabs) + 1;
            setTabs([...tabs, n]);
            setCurrent(n);
          }}
        >
          New shell
        </button>
      </div>
      {tabs.length === 0 && <p className="empty">No shell open — press New shell to open one in {workstream.worktreePath}.</p>}
      {tabs.map((n) => (
        <div key={n} hidden={current !== n}>
          <TerminalPanel workstreamId={`${workstream.id}:${n}`} worktreePath={workstream.worktreePath} />
        </div>
      ))}
    </div>
  );
}

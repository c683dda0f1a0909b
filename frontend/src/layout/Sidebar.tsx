import type { Dispatch } from 'react';
import { statusText, workstreamsOf, type ListAction, type ListState, type Selection } from '../lib/workstreamList';
import { appPages } from './registry';

function same(a: Selection, b: Selection) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Projects with their workstreams and status; app pages at the foot.
export function Sidebar({ state, dispatch }: { state: ListState; dispatch: Dispatch<ListAction> }) {
  const select = (selection: Selection) => dispatch({ type: 'select', selection });
  const item = (selection: Selection, label: string, extra: { testId?: string; title?: string; className?: string } = {}) => (
    <button
      type="button"
      className={`side-item ${extra.className ?? ''} ${same(state.selection, selection) ? 'selected' : ''}`}
      aria-current={same(state.selection, selection) ? 'page' : undefined}
      title={extra.title}
      data-testid={extra.testId}
      onClick={() => select(selection)}
    >
      {label}
    </button>
  );

  return (
    <nav className="sidebar" aria-label="Projects and workstreams">
      <div className="sidebar-head">
        <h2 className="section-title">Projects</h2>
        {item({ kind: 'add-project' }, 'Add project…', { testId: 'add-project', className: 'side-action' })}
      </div>
      <div className="sidebar-list">
        {state.loading && <p className="empty">Loading projects…</p>}
        {state.error && (
          <div className="notice error" role="alert">
            Could not read the projects.
            <details>
              <summary>Details</summary>
              <pre>{state.error}</pre>
            </details>
          </div>
        )}
        {!state.loading && !state.error && state.projects.length === 0 && (
          <p className="empty" data-testid="project-list-empty">
            No projects yet — add a project folder
          </p>
        )}
        <ul className="project-tree">
          {state.projects.map((p) => (
            <li key={p.id} data-testid="sidebar-project">
              <div className="project-name" title={p.path}>
                {p.name}
              </div>
              <ul>
                {workstreamsOf(state, p.id).map((w) => (
                  <li key={w.id}>
                    {item({ kind: 'workstream', id: w.id }, w.name, {
                      testId: 'sidebar-workstream',
                      title: `${w.name} — ${w.branchName}`,
                      className: 'workstream-item',
                    })}
                    <span className="side-status">{statusText(w, false)}</span>
                  </li>
                ))}
                <li>
                  {item({ kind: 'new-workstream', projectId: p.id }, 'New workstream…', {
                    testId: 'new-workstream',
                    title: `New workstream in ${p.name}`,
                    className: 'side-action',
                  })}
                </li>
              </ul>
            </li>
          ))}
        </ul>
      </div>
      <div className="sidebar-foot">
        {appPages.map((page) => item({ kind: 'page', id: page.id }, page.label, { testId: `page-${page.id}` }))}
      </div>
    </nav>
  );
}

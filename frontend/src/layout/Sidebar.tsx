import { useEffect, useState, useSyncExternalStore, type Dispatch, type DragEvent, type KeyboardEvent } from 'react';
import { announce } from '../lib/announce';
import { programs } from '../lib/ipc';
import { agentRunning } from '../lib/running';
import type { GroupRow, ProjectRow, Store, WorkstreamRow } from '../lib/store';
import {
  dropProject,
  sectionsOf,
  statusText,
  stepGroup,
  stepProject,
  workstreamsOf,
  type ListAction,
  type ListState,
  type Selection,
} from '../lib/workstreamList';
import { appPages } from './registry';
import { Modal } from './ShortcutsDialog';

const DRAG_TYPE = 'application/x-vantorel-project';

// A project's page is the same place whichever of its tabs is open, and a
// project's new-workstream form whichever form it is.
function same(a: Selection, b: Selection) {
  const place = (s: Selection) =>
    s.kind === 'project'
      ? { kind: s.kind, id: s.id }
      : s.kind === 'new-workstream'
        ? { kind: s.kind, projectId: s.projectId }
        : s;
  return JSON.stringify(place(a)) === JSON.stringify(place(b));
}

function focusLater(selector: string) {
  requestAnimationFrame(() => document.querySelector<HTMLElement>(selector)?.focus());
}

// Projects under their groups, in their order (Alt+↑/↓ or drag to change it),
// with their workstreams and status; app pages at the foot.
export function Sidebar({ state, dispatch, store }: { state: ListState; dispatch: Dispatch<ListAction>; store: Store }) {
  const running = useSyncExternalStore(programs.subscribe, programs.list);
  const [naming, setNaming] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const [problem, setProblem] = useState<{ text: string; detail: string } | null>(null);
  const [dropAt, setDropAt] = useState<string | null>(null);
  // The project whose menu is open, and the one asked about leaving the sidebar.
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [leaving, setLeaving] = useState<ProjectRow | null>(null);
  // The workstream whose name is being edited, and the name typed so far.
  const [retitling, setRetitling] = useState<{ workstream: WorkstreamRow; name: string } | null>(null);
  // An open menu closes on a press anywhere outside it, as menus do.
  useEffect(() => {
    if (menuFor === null) return;
    const press = (e: PointerEvent) => {
      const at = e.target instanceof Element ? e.target : null;
      if (!at?.closest('[data-testid="project-menu-items"], [data-testid="project-menu"]')) setMenuFor(null);
    };
    document.addEventListener('pointerdown', press, true);
    return () => document.removeEventListener('pointerdown', press, true);
  }, [menuFor]);
  const select = (selection: Selection) => dispatch({ type: 'select', selection });
  const item = (
    selection: Selection,
    label: string,
    extra: { testId?: string; title?: string; className?: string; rename?: () => void } = {},
  ) => (
    <button
      type="button"
      className={`side-item ${extra.className ?? ''} ${same(state.selection, selection) ? 'selected' : ''}`}
      aria-current={same(state.selection, selection) ? 'page' : undefined}
      aria-keyshortcuts={extra.rename ? 'F2' : undefined}
      title={extra.title}
      data-testid={extra.testId}
      data-workstream-id={selection.kind === 'workstream' ? selection.id : undefined}
      onClick={() => select(selection)}
      onDoubleClick={extra.rename}
      onContextMenu={
        extra.rename &&
        ((e) => {
          e.preventDefault();
          extra.rename?.();
        })
      }
      onKeyDown={
        extra.rename &&
        ((e) => {
          if (e.key !== 'F2') return;
          e.preventDefault();
          extra.rename?.();
        })
      }
    >
      {label}
    </button>
  );

  // The new arrangement is shown at once and written behind it; a failed
  // write reloads what the database holds.
  const arrange = async (projects: ProjectRow[], groups: GroupRow[], said: string) => {
    const before = new Map(state.projects.map((p) => [p.id, p.groupId ?? null]));
    dispatch({ type: 'arranged', projects, groups });
    announce(said);
    try {
      for (const p of projects) if ((before.get(p.id) ?? null) !== (p.groupId ?? null)) await store.setProjectGroup(p.id, p.groupId ?? null);
      await store.orderProjects(projects.map((p) => p.id));
      if (groups !== state.groups) await store.orderGroups(groups.map((g) => g.id));
    } catch (e) {
      setProblem({ text: 'The new order could not be saved.', detail: String(e) });
      const [p, g] = await Promise.all([store.projects(), store.groups()]).catch(() => [state.projects, state.groups] as const);
      dispatch({ type: 'arranged', projects: [...p], groups: [...g] });
    }
  };

  const where = (projects: ProjectRow[], id: string) => {
    const p = projects.find((x) => x.id === id);
    const g = state.groups.find((x) => x.id === p?.groupId);
    const list = sectionsOf(projects, state.groups).find((s) => s.projects.some((x) => x.id === id))?.projects ?? [];
    return `${p?.name ?? ''} moved to place ${list.findIndex((x) => x.id === id) + 1} of ${list.length}${g ? ` in ${g.name}` : ''}`;
  };

  const projectKey = (e: KeyboardEvent, p: ProjectRow) => {
    if (!e.altKey || (e.key !== 'ArrowUp' && e.key !== 'ArrowDown')) return;
    e.preventDefault();
    const next = stepProject(state.projects, state.groups, p.id, e.key === 'ArrowUp' ? -1 : 1);
    if (next === state.projects) return;
    void arrange(next, state.groups, where(next, p.id));
    focusLater(`[data-project-id="${p.id}"]`);
  };

  const groupKey = (e: KeyboardEvent, g: GroupRow) => {
    if (e.key === 'F2') {
      e.preventDefault();
      setRenaming({ id: g.id, name: g.name });
      return;
    }
    if (!e.altKey || (e.key !== 'ArrowUp' && e.key !== 'ArrowDown')) return;
    e.preventDefault();
    const next = stepGroup(state.groups, g.id, e.key === 'ArrowUp' ? -1 : 1);
    if (next === state.groups) return;
    void arrange(state.projects, next, `Group ${g.name} moved to place ${next.indexOf(g) + 1} of ${next.length}`);
    focusLater(`[data-group-id="${g.id}"]`);
  };

  const dragStart = (e: DragEvent, id: string) => {
    e.dataTransfer.setData(DRAG_TYPE, id);
    e.dataTransfer.effectAllowed = 'move';
  };
  const dragOver = (e: DragEvent, key: string) => {
    if (!e.dataTransfer.types.includes(DRAG_TYPE)) return;
    e.preventDefault();
    setDropAt(key);
  };
  const drop = (e: DragEvent, target: { beforeId: string } | { groupId: string | null }) => {
    const id = e.dataTransfer.getData(DRAG_TYPE);
    setDropAt(null);
    if (!id) return;
    e.preventDefault();
    const next = dropProject(state.projects, state.groups, id, target);
    if (next !== state.projects) void arrange(next, state.groups, where(next, id));
  };

  const addGroup = async (name: string) => {
    setNaming(null);
    if (!name.trim()) return;
    try {
      const g = await store.addGroup(name.trim());
      dispatch({ type: 'arranged', projects: state.projects, groups: [...state.groups, g] });
      announce(`Group ${g.name} added: drag projects onto it, or move them with Alt+↑ and Alt+↓`);
    } catch (e) {
      setProblem({ text: `The group ${name.trim()} could not be added.`, detail: String(e) });
    }
  };

  const renameGroup = async (g: GroupRow, name: string) => {
    setRenaming(null);
    const next = name.trim();
    if (!next || next === g.name) return;
    try {
      await store.renameGroup(g.id, next);
      dispatch({ type: 'arranged', projects: state.projects, groups: state.groups.map((x) => (x.id === g.id ? { ...x, name: next } : x)) });
      announce(`Group ${g.name} renamed to ${next}`);
    } catch (e) {
      setProblem({ text: `The group ${g.name} could not be renamed.`, detail: String(e) });
    }
    focusLater(`[data-group-id="${g.id}"]`);
  };

  const renameWorkstream = async (w: WorkstreamRow, name: string) => {
    setRetitling(null);
    const next = name.trim();
    focusLater(`[data-workstream-id="${w.id}"]`);
    if (!next || next === w.name) return;
    try {
      await store.renameWorkstream(w.id, next);
      dispatch({ type: 'workstream-renamed', id: w.id, name: next });
      announce(`Workstream ${w.name} renamed to ${next}; its branch ${w.branchName} stays`);
    } catch (e) {
      setProblem({ text: `The workstream ${w.name} could not be renamed.`, detail: String(e) });
    }
  };

  const removeGroup = async (g: GroupRow) => {
    try {
      await store.removeGroup(g.id);
      const projects = state.projects.map((p) => (p.groupId === g.id ? { ...p, groupId: null } : p));
      dispatch({ type: 'arranged', projects, groups: state.groups.filter((x) => x.id !== g.id) });
      announce(`Group ${g.name} removed; its projects are kept`);
    } catch (e) {
      setProblem({ text: `The group ${g.name} could not be removed.`, detail: String(e) });
    }
  };

  const removeProject = async (p: ProjectRow) => {
    setLeaving(null);
    try {
      await store.removeProject(p.id);
      dispatch({ type: 'project-removed', id: p.id });
      announce(`${p.name} removed from the sidebar; its folder and repository are kept`);
    } catch (e) {
      setProblem({ text: `${p.name} could not be removed from the sidebar.`, detail: String(e) });
    }
  };

  const projectMenu = (p: ProjectRow) => {
    const count = workstreamsOf(state, p.id).length;
    const why = count > 0 ? `Remove its ${count === 1 ? 'workstream' : `${count} workstreams`} first` : null;
    return (
      <div
        className="project-menu"
        role="menu"
        aria-label={`Project ${p.name}`}
        data-testid="project-menu-items"
        onKeyDown={(e) => {
          if (e.key !== 'Escape') return;
          e.stopPropagation();
          setMenuFor(null);
          focusLater(`[data-menu-of="${p.id}"]`);
        }}
      >
        <button
          type="button"
          role="menuitem"
          className="side-item"
          autoFocus
          aria-disabled={why !== null}
          aria-describedby={why ? `why-${p.id}` : undefined}
          title={why ?? `Remove ${p.name} from the sidebar; its folder and repository stay`}
          data-testid="project-remove"
          onClick={() => {
            if (why) return;
            setMenuFor(null);
            setLeaving(p);
          }}
        >
          Remove from sidebar…
        </button>
        {why && (
          <p className="side-status" id={`why-${p.id}`}>
            {why}
          </p>
        )}
      </div>
    );
  };

  const projectTree = (p: ProjectRow) => (
    <li
      key={p.id}
      data-testid="sidebar-project"
      draggable
      onDragStart={(e) => dragStart(e, p.id)}
      onDragOver={(e) => dragOver(e, p.id)}
      onDragLeave={() => setDropAt(null)}
      onDrop={(e) => drop(e, { beforeId: p.id })}
      className={dropAt === p.id ? 'drop-before' : undefined}
    >
      <div className="project-head">
      <button
        type="button"
        className={`side-item project-name ${same(state.selection, { kind: 'project', id: p.id }) ? 'selected' : ''}`}
        aria-current={same(state.selection, { kind: 'project', id: p.id }) ? 'page' : undefined}
        aria-keyshortcuts="Alt+ArrowUp Alt+ArrowDown"
        title={`${p.path} — Alt+↑ / Alt+↓ or drag to move`}
        data-project-id={p.id}
        data-testid="sidebar-project-name"
        onClick={() => select({ kind: 'project', id: p.id })}
        onKeyDown={(e) => projectKey(e, p)}
      >
        {p.name}
      </button>
      <button
        type="button"
        className="icon-button"
        aria-haspopup="menu"
        aria-expanded={menuFor === p.id}
        aria-label={`More for the project ${p.name}`}
        title={`More for ${p.name}: remove it from the sidebar`}
        data-menu-of={p.id}
        data-testid="project-menu"
        onClick={() => setMenuFor(menuFor === p.id ? null : p.id)}
      >
        ⋯
      </button>
      </div>
      {menuFor === p.id && projectMenu(p)}
      <ul>
        {workstreamsOf(state, p.id).map((w) => {
          const status = statusText(w, agentRunning(running, w.id));
          return (
            <li key={w.id}>
              {item({ kind: 'workstream', id: w.id }, w.name, {
                testId: 'sidebar-workstream',
                title: `${w.name} — ${w.branchName} — ${status} — F2, double-click or right-click to rename`,
                className: 'workstream-item',
                rename: () => setRetitling({ workstream: w, name: w.name }),
              })}
              <span className={`side-status status-${w.status}`} data-testid="sidebar-status">
                {status}
              </span>
            </li>
          );
        })}
        <li>
          {item({ kind: 'new-workstream', projectId: p.id }, 'New workstream…', {
            testId: 'new-workstream',
            title: `New workstream in ${p.name}`,
            className: 'side-action',
          })}
        </li>
      </ul>
    </li>
  );

  const sections = sectionsOf(state.projects, state.groups);
  return (
    <nav className="sidebar" aria-label="Projects and workstreams">
      <div className="sidebar-head">
        <h2 className="section-title">Projects</h2>
        {item({ kind: 'add-project' }, 'Add project…', { testId: 'add-project', className: 'side-action' })}
        {naming === null ? (
          <button type="button" className="side-item side-action" data-testid="new-group" onClick={() => setNaming('')}>
            New group…
          </button>
        ) : (
          <form
            className="group-form"
            onSubmit={(e) => {
              e.preventDefault();
              void addGroup(naming);
            }}
          >
            <input
              autoFocus
              aria-label="Name of the new group"
              data-testid="new-group-name"
              value={naming}
              onChange={(e) => setNaming(e.target.value)}
              onKeyDown={(e) => e.key === 'Escape' && setNaming(null)}
            />
            <button type="submit" disabled={!naming.trim()} title={naming.trim() ? 'Add the group' : 'Type a name first'}>
              Add
            </button>
          </form>
        )}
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
        {problem && (
          <div className="notice error" role="alert">
            {problem.text}
            <details>
              <summary>Details</summary>
              <pre>{problem.detail}</pre>
            </details>
            <button type="button" onClick={() => setProblem(null)}>
              Dismiss
            </button>
          </div>
        )}
        {!state.loading && !state.error && state.projects.length === 0 && (
          <p className="empty" data-testid="project-list-empty">
            No projects yet — add a project folder
          </p>
        )}
        {sections.map((section) => {
          const g = section.group;
          const key = g ? `group:${g.id}` : 'group:none';
          if (!g && section.projects.length === 0) return null;
          return (
            <div key={key} className="project-section" data-testid={g ? 'sidebar-group' : undefined}>
              {g && (
                <div
                  className={`group-head ${dropAt === key ? 'drop-into' : ''}`}
                  onDragOver={(e) => dragOver(e, key)}
                  onDragLeave={() => setDropAt(null)}
                  onDrop={(e) => drop(e, { groupId: g.id })}
                >
                  {renaming?.id === g.id ? (
                    <form
                      className="group-form"
                      onSubmit={(e) => {
                        e.preventDefault();
                        void renameGroup(g, renaming.name);
                      }}
                    >
                      <input
                        autoFocus
                        aria-label={`New name of the group ${g.name}`}
                        data-testid="rename-group-name"
                        value={renaming.name}
                        onChange={(e) => setRenaming({ id: g.id, name: e.target.value })}
                        onKeyDown={(e) => e.key === 'Escape' && setRenaming(null)}
                      />
                      <button type="submit" disabled={!renaming.name.trim()} title={renaming.name.trim() ? `Rename the group ${g.name}` : 'Type a name first'}>
                        Rename
                      </button>
                    </form>
                  ) : (
                    <h3
                      className="section-title group-name"
                      tabIndex={0}
                      data-group-id={g.id}
                      aria-keyshortcuts="Alt+ArrowUp Alt+ArrowDown F2"
                      title={`${g.name} — Alt+↑ / Alt+↓ to move the group, F2 to rename it; drop a project here to add it`}
                      onKeyDown={(e) => groupKey(e, g)}
                    >
                      {g.name}
                    </h3>
                  )}
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={`Rename the group ${g.name}…`}
                    title={`Rename the group ${g.name}…`}
                    data-testid="rename-group"
                    onClick={() => setRenaming({ id: g.id, name: g.name })}
                  >
                    ✎
                  </button>
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={`Remove the group ${g.name} (its projects stay)`}
                    title={`Remove the group ${g.name}; its projects stay`}
                    onClick={() => void removeGroup(g)}
                  >
                    ×
                  </button>
                </div>
              )}
              <ul className="project-tree">
                {section.projects.map(projectTree)}
                {g && section.projects.length === 0 && <li className="empty">Drop a project here</li>}
              </ul>
            </div>
          );
        })}
      </div>
      {leaving && (
        <Modal title={`Remove ${leaving.name} from the sidebar?`} onClose={() => setLeaving(null)} testId="project-remove-dialog">
          <p data-testid="project-remove-question">
            Vantorel forgets the project {leaving.name}. Its folder {leaving.path} stays as it is, with its files and its
            git repository; you can add it again at any time with Add project…
          </p>
          <div className="head-actions">
            <button type="button" autoFocus onClick={() => setLeaving(null)} data-testid="project-remove-cancel">
              Keep it
            </button>
            <button type="button" className="danger" data-testid="project-remove-confirm" onClick={() => void removeProject(leaving)}>
              Remove from sidebar
            </button>
          </div>
        </Modal>
      )}
      {retitling && (
        <Modal
          title={`Rename ${retitling.workstream.name}`}
          onClose={() => {
            focusLater(`[data-workstream-id="${retitling.workstream.id}"]`);
            setRetitling(null);
          }}
          testId="workstream-rename-dialog"
        >
          <form
            className="rename-form"
            onSubmit={(e) => {
              e.preventDefault();
              void renameWorkstream(retitling.workstream, retitling.name);
            }}
          >
            <label>
              Name shown in Vantorel
              <input
                data-autofocus
                onFocus={(e) => e.target.select()}
                value={retitling.name}
                data-testid="workstream-rename-input"
                onChange={(e) => setRetitling({ ...retitling, name: e.target.value })}
              />
            </label>
            <p className="side-status" data-testid="workstream-rename-note">
              Only this name changes. The branch {retitling.workstream.branchName} and the folder{' '}
              {retitling.workstream.worktreePath} stay as they are.
            </p>
            <div className="head-actions">
              <button type="button" data-testid="workstream-rename-cancel" onClick={() => setRetitling(null)}>
                Cancel
              </button>
              <button
                type="submit"
                data-testid="workstream-rename-save"
                disabled={!retitling.name.trim()}
                title={retitling.name.trim() ? `Rename ${retitling.workstream.name}` : 'Type a name first'}
              >
                Rename
              </button>
            </div>
          </form>
        </Modal>
      )}
      <div className="sidebar-foot">
        {appPages.map((page) => item({ kind: 'page', id: page.id }, page.label, { testId: `page-${page.id}` }))}
      </div>
    </nav>
  );
}

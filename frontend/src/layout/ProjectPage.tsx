import { useState } from 'react';
import { ProjectToolsPanel } from '../components/tools/ProjectToolsPanel';
import type { ProjectRow, WorkstreamRow } from '../lib/store';
import { FolderToolsPage } from './FolderToolsPage';

const TABS = [
  { id: 'cleanup', label: 'Clean-up' },
  { id: 'folder-tools', label: 'Folder tools' },
] as const;
type Tab = (typeof TABS)[number]['id'];

// A project selected in the sidebar: its folder, a new workstream, its
// clean-up (what workstreams left behind) and the tools on its own folder.
const tabOf = (id: string | undefined): Tab => TABS.find((t) => t.id === id)?.id ?? 'cleanup';

export function ProjectPage({
  project,
  workstreams,
  tab: shown,
  onTab,
  onNewWorkstream,
}: {
  project: ProjectRow;
  workstreams: WorkstreamRow[];
  tab?: string;
  onTab: (tab: Tab) => void;
  onNewWorkstream: () => void;
}) {
  const tab = tabOf(shown);
  // A tab once opened stays mounted (hidden), so a shell started there goes on.
  const [seen, setSeen] = useState<Tab[]>([tab]);
  const open = (t: Tab) => {
    onTab(t);
    if (!seen.includes(t)) setSeen([...seen, t]);
  };
  return (
    <section className="project-page" aria-label={`Project ${project.name}`} data-testid="project-page">
      <header className="pane-head">
        <div>
          <h2 className="page-title">{project.name}</h2>
          <p className="hint" title={project.path}>
            {project.path} · {workstreams.length === 1 ? '1 workstream' : `${workstreams.length} workstreams`}
          </p>
        </div>
        <div className="head-actions">
          <button type="button" onClick={onNewWorkstream} data-testid="project-new-workstream">
            New workstream…
          </button>
        </div>
      </header>
      <div role="tablist" aria-label={`${project.name} tools`} className="tab-row">
        {TABS.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            id={`project-tab-${t.id}`}
            aria-selected={tab === t.id}
            aria-controls={`project-panel-${t.id}`}
            data-testid={`project-tab-${t.id}`}
            onClick={() => open(t.id)}
          >
            {t.label}
          </button>
        ))}
      </div>
      {TABS.map((t) => (
        <div key={t.id} role="tabpanel" id={`project-panel-${t.id}`} aria-labelledby={`project-tab-${t.id}`} hidden={tab !== t.id}>
          {seen.includes(t.id) && t.id === 'cleanup' && (
            <ProjectToolsPanel
              projectPath={project.path}
              knownWorktreePaths={workstreams.map((w) => w.worktreePath)}
              knownBranchNames={workstreams.map((w) => w.branchName)}
            />
          )}
          {seen.includes(t.id) && t.id === 'folder-tools' && <FolderToolsPage folder={project.path} projectId={project.id} />}
        </div>
      ))}
    </section>
  );
}

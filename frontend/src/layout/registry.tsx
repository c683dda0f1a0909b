// The places other screens plug into the window: app-level pages listed at
// the foot of the sidebar, and tabs of a workstream's main pane. Adding one
// is one entry here.
// Each screen is fetched when it is first shown (lazyScreen).
import type { ReactNode } from 'react';
import { lazyScreen } from '../components/LazyScreen';
import type { ProjectRow, WorkstreamRow } from '../lib/store';

const AgentRunPanel = lazyScreen(() => import('../components/AgentRunPanel').then((m) => m.AgentRunPanel));
const BranchPanel = lazyScreen(() => import('../components/BranchPanel').then((m) => m.BranchPanel));
const DevServerPanel = lazyScreen(() => import('../components/DevServerPanel').then((m) => m.DevServerPanel));
const SettingsPanel = lazyScreen(() => import('../components/settings/SettingsPanel').then((m) => m.SettingsPanel));
const AccountsPage = lazyScreen(() => import('./AccountsScreen').then((m) => m.AccountsScreen));
const FilesPage = lazyScreen(() => import('../components/files/FilesPage').then((m) => m.FilesPage));
const TerminalTabs = lazyScreen(() => import('./TerminalTabs').then((m) => m.TerminalTabs));
const InteractiveAgentTab = lazyScreen(() => import('./InteractiveAgentTab').then((m) => m.InteractiveAgentTab));

export interface AppPage {
  id: string;
  label: string;
  render: () => ReactNode;
}

export interface WorkstreamTab {
  id: string;
  label: string;
  render: (workstream: WorkstreamRow, project: ProjectRow) => ReactNode;
}

export const appPages: AppPage[] = [
  { id: 'settings', label: 'Settings', render: () => <SettingsPanel /> },
  { id: 'accounts', label: 'Accounts', render: () => <AccountsPage /> },
];

export const workstreamTabs: WorkstreamTab[] = [
  { id: 'agent', label: 'Agent', render: (w) => <AgentRunPanel folder={w.worktreePath} workstreamId={w.id} task={w.description} /> },
  { id: 'interactive-agent', label: 'Interactive agent', render: (w, p) => <InteractiveAgentTab workstream={w} project={p} /> },
  { id: 'files', label: 'Files', render: (w) => <FilesPage rootPath={w.worktreePath} /> },
  { id: 'terminals', label: 'Terminals', render: (w) => <TerminalTabs workstream={w} /> },
  { id: 'dev-server', label: 'Dev server', render: (w) => <DevServerPanel defaultFolder={w.worktreePath} /> },
  {
    id: 'merge',
    label: 'Merge',
    render: (w, p) => (
      <BranchPanel target={{ projectPath: p.path, branchName: w.branchName, worktreePath: w.worktreePath }} />
    ),
  },
];

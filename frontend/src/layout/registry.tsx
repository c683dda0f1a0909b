// The places other screens plug into the window: app-level pages listed at
// the foot of the sidebar, and tabs of a workstream's main pane. Adding one
// is one entry here.
import type { ReactNode } from 'react';
import { AgentRunPanel } from '../components/AgentRunPanel';
import { BranchPanel } from '../components/BranchPanel';
import { DevServerPanel } from '../components/DevServerPanel';
import type { ProjectRow, WorkstreamRow } from '../lib/store';
import { SettingsPanel } from '../components/settings/SettingsPanel';
import { AccountsPage } from '../components/settings/AccountsPage';
import { ApiKeyCredentialForm } from '../components/settings/ApiKeyCredentialForm';
import { OpenAiSignIn } from '../components/settings/OpenAiSignIn';
import { FilesPage } from '../components/files/FilesPage';
import { TerminalTabs } from './TerminalTabs';
import { InteractiveAgentTab } from './InteractiveAgentTab';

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
  {
    id: 'accounts',
    label: 'Accounts',
    render: () => (
      <AccountsPage
        addCredentialSlot={(onCredential) => (
          <>
            <ApiKeyCredentialForm onCredential={onCredential} />
            <OpenAiSignIn onCredential={onCredential} />
          </>
        )}
      />
    ),
  },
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

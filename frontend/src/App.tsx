import { AgentRunPanel } from './components/AgentRunPanel';
import { AppHeader } from './components/AppHeader';
import { BranchPanel } from './components/BranchPanel';
import { DevServerPanel } from './components/DevServerPanel';
import { ProjectList } from './components/ProjectList';
import { RepositoryOpener } from './components/RepositoryOpener';
import { TerminalPanel } from './components/TerminalPanel';
import { ProjectToolsPanel } from './components/tools/ProjectToolsPanel';
import { useAppVersion } from './hooks/useAppVersion';

export function App() {
  const version = useAppVersion();
  return (
    <div className="app-shell">
      <AppHeader productName="Vantorel" version={version} />
      <main className="app-main">
        <ProjectList projects={[]} />
        <RepositoryOpener />
        <AgentRunPanel />
        <BranchPanel />
        <TerminalPanel />
        <DevServerPanel />
        <ProjectToolsPanel />
      </main>
    </div>
  );
}

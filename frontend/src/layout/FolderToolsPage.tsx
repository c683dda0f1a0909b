import { AgentRunPanel } from '../components/AgentRunPanel';
import { BranchPanel } from '../components/BranchPanel';
import { DevServerPanel } from '../components/DevServerPanel';
import { RepositoryOpener } from '../components/RepositoryOpener';
import { TerminalPanel } from '../components/TerminalPanel';
import { FilesPage } from '../components/files/FilesPage';
import { TerminalAgentPanel } from '../components/agent/TerminalAgentPanel';

// The panels on a folder typed by hand, for a repository that is not one of
// the projects: its changes, an agent run, a branch's merge road, a shell
// and a dev server.
export function FolderToolsPage() {
  return (
    <div className="folder-tools" data-testid="folder-tools">
      <h2 className="page-title">Folder tools</h2>
      <p className="hint">Work on any folder by typing its path; projects and workstreams are in the sidebar.</p>
      <RepositoryOpener />
      <AgentRunPanel />
      <BranchPanel />
      <TerminalPanel />
      <DevServerPanel />
      <TerminalAgentPanel worktreePath="" tool="claude" />
      <FilesPage />
    </div>
  );
}

import { AgentRunPanel } from '../components/AgentRunPanel';
import { BranchPanel } from '../components/BranchPanel';
import { DevServerPanel } from '../components/DevServerPanel';
import { RepositoryOpener } from '../components/RepositoryOpener';
import { TerminalPanel } from '../components/TerminalPanel';
import { FilesPage } from '../components/files/FilesPage';
import { TerminalAgentPanel } from '../components/agent/TerminalAgentPanel';

// A project's own folder (its main checkout, outside any workstream): its
// changes, a shell and a dev server start there; the agent run, the merge
// road and the file browser take any folder or branch typed in.
export function FolderToolsPage({ folder, projectId }: { folder: string; projectId: string }) {
  return (
    <div className="folder-tools" data-testid="folder-tools">
      <p className="hint">
        Tools on {folder} itself: its changes, a shell and a dev server start there. The agent run, the merge road
        and the file browser take the folder or branch you type.
      </p>
      <RepositoryOpener defaultFolder={folder} />
      <AgentRunPanel />
      <BranchPanel />
      <TerminalPanel workstreamId={`project-${projectId}`} worktreePath={folder} />
      <DevServerPanel defaultFolder={folder} />
      <TerminalAgentPanel worktreePath="" tool="claude" />
      <FilesPage />
    </div>
  );
}

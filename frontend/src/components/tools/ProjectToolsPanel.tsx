import { CleanupPage } from '../cleanup/CleanupPage';
import { AgentToolStatus } from './AgentToolStatus';

interface Props {
  projectPath: string;
  // What the project's workstreams still use: never offered for deletion.
  knownWorktreePaths: string[];
  knownBranchNames: string[];
}

// One project's clean-up, with the agent tools' state beside it.
export function ProjectToolsPanel({ projectPath, knownWorktreePaths, knownBranchNames }: Props) {
  return (
    <section className="branch-opener" aria-label={`Clean-up of ${projectPath}`} data-testid="project-cleanup">
      <CleanupPage projectPath={projectPath} knownWorktreePaths={knownWorktreePaths} knownBranchNames={knownBranchNames} />
      <AgentToolStatus />
    </section>
  );
}

import { useEffect, useState } from 'react';
import { TerminalAgentPanel } from '../components/agent/TerminalAgentPanel';
import { TOOL_LABELS, type AgentTool } from '../lib/agentTerminal';
import type { ProjectRow, WorkstreamRow } from '../lib/store';
import { useToolSessions } from '../components/agent/useToolSessions';

// A workstream's interactive agent: the tool is chosen here, the run lives in
// the workstream's worktree, its prompt completes the project's slash commands.
export function InteractiveAgentTab({ workstream, project }: { workstream: WorkstreamRow; project: ProjectRow }) {
  const [tool, setTool] = useState<AgentTool>('claude');
  // Another tool means another terminal: the running one would be ended.
  const [running, setRunning] = useState(false);
  // Kept here, so switching the tool forgets no tool's captured session.
  const sessions = useToolSessions(workstream.id, true);
  // After a restart the tab opens on the tool whose session can be resumed.
  const [touched, setTouched] = useState(false);
  const rowTool = sessions.rowTool;
  useEffect(() => {
    if (rowTool && !touched && !running) setTool(rowTool);
  }, [rowTool, touched, running]);
  return (
    <div className="interactive-agent">
      <label>
        Agent tool{' '}
        <select
          value={tool}
          onChange={(e) => {
            setTouched(true);
            setTool(e.target.value as AgentTool);
          }}
          disabled={running}
          title={running ? `Stop ${TOOL_LABELS[tool]} before choosing another tool.` : 'The agent tool to run in a terminal'}
          data-testid="interactive-agent-tool"
        >
          {(Object.keys(TOOL_LABELS) as AgentTool[]).map((t) => (
            <option key={t} value={t}>
              {TOOL_LABELS[t]}
            </option>
          ))}
        </select>
      </label>
      <TerminalAgentPanel
        key={tool}
        worktreePath={workstream.worktreePath}
        workstreamId={workstream.id}
        tool={tool}
        projectPath={project.path}
        onRunningChange={setRunning}
        sessions={sessions}
      />
    </div>
  );
}

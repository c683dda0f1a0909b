import { useState, type FormEvent } from 'react';
import { CleanupPage } from '../cleanup/CleanupPage';
import { TextField } from '../TextField';
import { AgentToolStatus } from './AgentToolStatus';

// A typed project folder opens its clean-up page; the agent tools' state
// is shown beside it.
export function ProjectToolsPanel() {
  const [input, setInput] = useState('');
  const [project, setProject] = useState<string | null>(null);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (input.trim()) setProject(input.trim());
  };

  return (
    <section className="branch-opener" aria-label="Project tools">
      <form className="opener-form" onSubmit={submit}>
        <TextField label="Project folder for clean-up" placeholder="/path/to/project" testId="tools-project" value={input} onChange={setInput} />
        <button type="submit" disabled={!input.trim()} title={input.trim() ? undefined : 'Type a project folder first'} data-testid="tools-open">
          Open clean-up
        </button>
      </form>
      <AgentToolStatus />
      {project && <CleanupPage projectPath={project} />}
    </section>
  );
}

import { useState, type FormEvent } from 'react';
import { currentBranch } from '../lib/git';
import { invoke } from '../lib/ipc';
import { chooseFolder } from '../lib/plugins/desktop';
import { ChangesPanel } from './ChangesPanel';
import { TextField } from './TextField';

interface OpenRepository {
  worktreePath: string;
  projectPath: string;
  branchName: string;
}

function field(label: string, placeholder: string, testId: string, value: string, set: (v: string) => void) {
  return <TextField label={label} placeholder={placeholder} testId={testId} value={value} onChange={set} />;
}

// A repository folder (the project's own by default) opens the changes
// panel; the project folder (for fetch, pull and push) defaults to the same
// folder.
export function RepositoryOpener({ defaultFolder = '' }: { defaultFolder?: string } = {}) {
  const [worktreeInput, setWorktreeInput] = useState(defaultFolder);
  const [projectInput, setProjectInput] = useState('');
  const [open, setOpen] = useState<OpenRepository | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const worktreePath = worktreeInput.trim();
    if (worktreePath === '') return;
    const projectPath = projectInput.trim() || worktreePath;
    setBusy(true);
    setError(null);
    try {
      const branchName = await currentBranch(worktreePath);
      setOpen({ worktreePath, projectPath, branchName });
    } catch (err) {
      setOpen(null);
      setError(String(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="repository-opener" aria-label="Repository">
      <form className="opener-form" onSubmit={submit}>
        {field('Repository folder', 'Repository folder', 'worktree-path', worktreeInput, setWorktreeInput)}
        <button
          type="button"
          data-testid="choose-folder"
          onClick={() => chooseFolder(invoke).then((p) => p && setWorktreeInput(p), (err) => setError(String(err)))}
        >
          Choose folder…
        </button>
        {field('Project folder', 'Project folder (same if empty)', 'project-path', projectInput, setProjectInput)}
        <button type="submit" disabled={busy || worktreeInput.trim() === ''} data-testid="open-repository">
          Open
        </button>
      </form>
      {error && (
        <p className="notice error" role="alert" data-testid="open-error">
          {error}
        </p>
      )}
      {open && <ChangesPanel key={`${open.worktreePath}\n${open.projectPath}`} {...open} />}
    </section>
  );
}

import { useRef, useState, type FormEvent } from 'react';
import { useSlashCommands } from '../../hooks/useSlashCommands';
import { CleanupPage } from '../cleanup/CleanupPage';
import { SlashCommandMenu, type SlashCommandMenuHandle } from '../prompt/SlashCommandMenu';
import { TextField } from '../TextField';
import { AgentToolStatus } from './AgentToolStatus';

// Until the sidebar layout places them, a typed project folder opens its
// clean-up page and a prompt box with slash-command completion.
export function ProjectToolsPanel() {
  const [input, setInput] = useState('');
  const [project, setProject] = useState<string | null>(null);
  const [text, setText] = useState('');
  const [caret, setCaret] = useState(0);
  const menu = useRef<SlashCommandMenuHandle>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const slash = useSlashCommands(project ?? undefined, 'claude');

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
      {project && (
        <>
          <CleanupPage projectPath={project} />
          <label>
            Prompt (type / for commands)
            <textarea
              ref={box}
              value={text}
              data-testid="tools-prompt"
              onChange={(e) => {
                setText(e.target.value);
                setCaret(e.target.selectionStart);
              }}
              onSelect={(e) => setCaret(e.currentTarget.selectionStart)}
              onKeyDown={(e) => {
                if (menu.current?.handleKey(e.key)) e.preventDefault();
              }}
            />
          </label>
          {slash.state === 'error' && <p role="alert">Slash commands could not be listed: {slash.error}</p>}
          <SlashCommandMenu
            ref={menu}
            text={text}
            caret={caret}
            commands={slash.commands}
            onPick={(p) => {
              setText(p.text);
              setCaret(p.caret);
              requestAnimationFrame(() => box.current?.setSelectionRange(p.caret, p.caret));
            }}
          />
        </>
      )}
    </section>
  );
}

import { diffLines, type Diff } from '../lib/agentRun';
import './ChangeLines.css';

// A file change's removed and added lines, as the agent tool reported them.
export function ChangeLines({ diff, path }: { diff: Diff; path: string | null }) {
  return (
    <pre className="change-lines" aria-label={`Changes to ${path ?? 'the file'}`}>
      {diffLines(diff).map((line, i) => (
        <span key={i} className={line.sign === '+' ? 'added' : 'removed'}>
          {line.sign} {line.text}
          {'\n'}
        </span>
      ))}
    </pre>
  );
}

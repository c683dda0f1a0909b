import { useEffect, useImperativeHandle, useState, forwardRef } from 'react';
import { applyCommand, matchCommands, slashQuery, sourceLabel, type SlashCommand } from '../../lib/projectTools';
import '../cleanup/CleanupPage.css';

export interface SlashPick {
  text: string;
  caret: number;
  command: SlashCommand;
}

export interface SlashCommandMenuHandle {
  // The prompt box hands its key presses here first; true when the menu used it.
  handleKey(key: string): boolean;
}

interface Props {
  text: string;
  caret: number;
  commands: SlashCommand[];
  onPick: (pick: SlashPick) => void;
  onClose?: () => void;
}

// The completion list for a "/word" at the caret of a prompt box. Arrow
// keys move, Enter or Tab picks, Escape closes; clicks pick too.
export const SlashCommandMenu = forwardRef<SlashCommandMenuHandle, Props>(function SlashCommandMenu(
  { text, caret, commands, onPick, onClose },
  ref,
) {
  const q = slashQuery(text, caret);
  const matches = q ? matchCommands(commands, q.query) : [];
  const [active, setActive] = useState(0);
  const [closedAt, setClosedAt] = useState<number | null>(null);
  useEffect(() => setActive(0), [q?.query]);
  useEffect(() => {
    if (closedAt !== null && q?.start !== closedAt) setClosedAt(null);
  }, [q?.start, closedAt]);
  const open = q !== null && matches.length > 0 && closedAt !== q.start;

  const pick = (c: SlashCommand) => {
    if (!q) return;
    onPick({ ...applyCommand(text, q, c), command: c });
  };

  useImperativeHandle(ref, () => ({
    handleKey(key: string) {
      if (!open || !q) return false;
      if (key === 'ArrowDown') setActive((a) => (a + 1) % matches.length);
      else if (key === 'ArrowUp') setActive((a) => (a - 1 + matches.length) % matches.length);
      else if (key === 'Enter' || key === 'Tab') pick(matches[Math.min(active, matches.length - 1)]);
      else if (key === 'Escape') {
        setClosedAt(q.start);
        onClose?.();
      } else return false;
      return true;
    },
  }));

  if (!open) return null;
  return (
    <ul className="slash-menu" role="listbox" aria-label="Slash commands" data-testid="slash-menu">
      {matches.map((c, i) => (
        <li
          key={`${c.source}:${c.name}:${i}`}
          role="option"
          aria-selected={i === active}
          onMouseDown={(e) => {
            e.preventDefault();
            pick(c);
          }}
        >
          <strong>/{c.name}</strong>
          {c.hasArgs && <span className="meta">takes arguments</span>}
          <span className="meta">{c.description || 'No description'}</span>
          <span className="meta">{sourceLabel(c.source)}</span>
        </li>
      ))}
    </ul>
  );
});

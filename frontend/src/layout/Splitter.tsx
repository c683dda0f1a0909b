import { useRef, type KeyboardEvent, type PointerEvent } from 'react';
import { pointerInPage } from '../lib/pageZoom';

interface Props {
  label: string;
  value: number;
  min: number;
  max: number;
  // +1: dragging right grows the pane; -1: it shrinks it (a pane on the right).
  direction: 1 | -1;
  onChange: (value: number) => void;
  testId: string;
}

const STEP = 16;

// A vertical bar between two panes: dragged with the pointer, or focused and
// moved with the arrow keys (Shift for bigger steps, Home and End for the
// limits).
export function Splitter({ label, value, min, max, direction, onChange, testId }: Props) {
  const drag = useRef<{ x: number; start: number } | null>(null);
  const clamp = (v: number) => Math.min(Math.max(Math.round(v), min), Math.max(min, max));

  const key = (e: KeyboardEvent) => {
    const step = e.shiftKey ? STEP * 4 : STEP;
    const next =
      e.key === 'ArrowLeft' ? value - step * direction
      : e.key === 'ArrowRight' ? value + step * direction
      : e.key === 'Home' ? min
      : e.key === 'End' ? max
      : null;
    if (next === null) return;
    e.preventDefault();
    onChange(clamp(next));
  };
  const down = (e: PointerEvent) => {
    drag.current = { x: pointerInPage(e).x, start: value };
    e.currentTarget.setPointerCapture(e.pointerId);
  };
  const move = (e: PointerEvent) => {
    if (!drag.current) return;
    onChange(clamp(drag.current.start + (pointerInPage(e).x - drag.current.x) * direction));
  };
  const up = () => {
    drag.current = null;
  };

  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuenow={value}
      aria-valuemin={min}
      aria-valuemax={Math.max(min, max)}
      title={`${label}: drag, or focus and use the arrow keys`}
      tabIndex={0}
      className="splitter"
      data-testid={testId}
      onKeyDown={key}
      onPointerDown={down}
      onPointerMove={move}
      onPointerUp={up}
      onPointerCancel={up}
    />
  );
}

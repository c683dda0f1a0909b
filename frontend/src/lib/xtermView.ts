// An xterm.js terminal in a host element, wired to a terminal session: keys
// go to the session, the session follows the element's size, and output is
// written through a writer that waits for xterm.js to acknowledge it.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import type { TerminalInput } from '../hooks/useTerminalSession';
import { createTerminalWriter, type TerminalWriter } from './terminalWriter';

export interface XtermView {
  term: Terminal;
  writer: TerminalWriter;
  dispose(): void;
}

export function mountXterm(element: HTMLElement, session: TerminalInput, onShown?: (bytes: number) => void): XtermView {
  const term = new Terminal({ convertEol: false, cursorBlink: true, fontSize: 13 });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(element);
  fit.fit();
  const writer = createTerminalWriter((data, written) =>
    term.write(data, () => {
      onShown?.(data.length);
      written();
    }),
  );
  const input = term.onData(session.write);
  session.resize(term.cols, term.rows);
  const observer = new ResizeObserver(() => {
    const { cols, rows } = term;
    fit.fit();
    if (term.cols !== cols || term.rows !== rows) session.resize(term.cols, term.rows);
  });
  observer.observe(element);
  return {
    term,
    writer,
    dispose() {
      observer.disconnect();
      input.dispose();
      writer.close();
      term.dispose();
    },
  };
}

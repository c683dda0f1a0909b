// An xterm.js terminal in a host element, as users of a Linux terminal
// expect it: it fills the host and follows its size, Unicode 11 widths,
// 10,000 lines of scrollback, links that open in the desktop's browser,
// search (Ctrl+Shift+F), copy and paste (Ctrl+Shift+C / Ctrl+Shift+V and a
// right-click menu), a key that leaves it (Ctrl+Shift+Tab, Escape twice),
// and the page's colours. Wired to a terminal session, keys go to the
// session, the session follows the terminal's size, output is written
// through a writer that waits for xterm.js to acknowledge it, and the end
// of the program is written into the terminal.
import { Terminal, type ITheme } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { SearchAddon, type ISearchOptions } from '@xterm/addon-search';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import type { TerminalInput } from '../hooks/useTerminalSession';
import { invoke } from './ipc';
import { onPageZoom, pageZoom, pointerInPage } from './pageZoom';
import { createKeyMap, type KeyAction } from './terminalKeys';
import { ADOPTED_LINE, exitLine, replacedLine } from './terminalSession';
import {
  createTerminalWriter,
  immediately,
  nextFrame,
  type TerminalWriter,
  XTERM_IN_FLIGHT_LIMIT,
} from './terminalWriter';

export const SCROLLBACK_LINES = 10_000;
const FONT_SIZE = 13;

export interface XtermOptions {
  // Told the size of each write once xterm.js has written it.
  onShown?: (bytes: number, data: Uint8Array) => void;
  // Where focus goes when the user leaves the terminal by keyboard; by
  // default the control before the terminal.
  onLeave?: () => void;
  // Write that the session the last load of the page had ended (with the
  // reload or with the program) when this one replaced it.
  reloadNote?: boolean;
  // Told the title the program gives its terminal.
  onTitle?: (title: string) => void;
  // The accessible name of the terminal.
  label?: string;
}

export interface OutputViewOptions extends Omit<XtermOptions, 'reloadNote'> {
  // Output with bare line feeds (not from a terminal) starts each line anew.
  convertEol?: boolean;
}

export interface XtermView {
  term: Terminal;
  writer: TerminalWriter;
  dispose(): void;
}

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';
const NOTICE_MS = 5000;

// The page's own colours, read from its style sheet.
function pageTheme(): ITheme {
  const css = getComputedStyle(document.documentElement);
  const v = (name: string, fallback: string) => css.getPropertyValue(name).trim() || fallback;
  const background = v('--bg', '#191a20');
  return {
    background,
    foreground: v('--text', '#e4e5ea'),
    cursor: v('--accent', '#8ea2ff'),
    cursorAccent: background,
    selectionBackground: 'rgba(142, 162, 255, 0.35)',
    selectionInactiveBackground: 'rgba(142, 162, 255, 0.2)',
    scrollbarSliderBackground: 'rgba(139, 141, 152, 0.35)',
    scrollbarSliderHoverBackground: 'rgba(139, 141, 152, 0.55)',
  };
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, props: object = {}, ...kids: Node[]): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  Object.assign(node, props);
  node.append(...kids);
  return node;
}

// The nearest control before `host` in the page, else the first after it.
function focusOutside(host: HTMLElement) {
  const all = Array.from(document.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (n) => !host.contains(n) && !(n as HTMLButtonElement).disabled && n.offsetParent !== null,
  );
  const before = all.filter((n) => n.compareDocumentPosition(host) & Node.DOCUMENT_POSITION_FOLLOWING);
  (before[before.length - 1] ?? all.find((n) => !before.includes(n)))?.focus();
}

async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // older engines: a selected text area and the editing command
  }
  const area = el('textarea', { value: text });
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  if (!copied) throw new Error('the clipboard refused the text');
}

// The terminal and everything around it that does not depend on a session.
function buildView(host: HTMLElement, options: OutputViewOptions & { readOnly: boolean }) {
  host.classList.add('term-host');
  const screen = el('div', { className: 'term-screen' });
  const notice = el('div', { className: 'term-notice', hidden: true });
  notice.setAttribute('role', 'status');
  host.append(screen, notice);
  unzoom(screen, pageZoom());

  const term = new Terminal({
    allowProposedApi: true, // Unicode 11 widths and search decorations
    scrollback: SCROLLBACK_LINES,
    cursorBlink: !options.readOnly,
    disableStdin: options.readOnly,
    convertEol: options.convertEol ?? false,
    // Symbola (fonts-symbola) draws what the monospace fonts lack, such as
    // the agent tools' ⏺.
    fontFamily: "'DejaVu Sans Mono', 'Liberation Mono', ui-monospace, monospace, Symbola",
    fontSize: FONT_SIZE * pageZoom(),
    theme: pageTheme(),
  });
  const fit = new FitAddon();
  const search = new SearchAddon();
  term.loadAddon(fit);
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.loadAddon(search);

  let noticeTimer: ReturnType<typeof setTimeout> | undefined;
  const tell = (text: string) => {
    notice.textContent = text;
    notice.hidden = false;
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => (notice.hidden = true), NOTICE_MS);
  };
  // Links go to the desktop's browser; the page itself never navigates.
  term.loadAddon(
    new WebLinksAddon((event, url) => {
      event.preventDefault();
      invoke('plugin:opener|open_url', { url }).catch((error) => tell(`The link could not be opened: ${String(error)}`));
    }),
  );
  term.open(screen);
  if (term.textarea && options.label) term.textarea.setAttribute('aria-label', options.label);
  const titles = term.onTitleChange((title) => options.onTitle?.(title));

  // A session's output comes from the terminal stream as it arrives, each
  // chunk its own write, never joined: xterm.js yields between its time
  // slices. What callers write themselves is gathered per frame.
  const writer = createTerminalWriter(
    (data, written) =>
      term.write(data, () => {
        options.onShown?.(data.length, data);
        written();
      }),
    XTERM_IN_FLIGHT_LIMIT,
    options.readOnly ? nextFrame : immediately,
  );

  const leave = () => {
    term.blur();
    if (options.onLeave) options.onLeave();
    else focusOutside(host);
  };

  // Search bar
  const query = el('input', { type: 'search', placeholder: 'Find', className: 'term-search-input' });
  query.setAttribute('aria-label', 'Find in the terminal');
  const count = el('span', { className: 'term-search-count' });
  count.setAttribute('aria-live', 'polite');
  const button = (text: string, label: string, onClick: () => void) => {
    const b = el('button', { type: 'button', textContent: text, title: label, onclick: onClick });
    b.setAttribute('aria-label', label);
    return b;
  };
  const decorations: ISearchOptions['decorations'] = {
    matchBackground: '#3b4060',
    matchOverviewRuler: '#8ea2ff',
    activeMatchBackground: '#6a5c1e',
    activeMatchBorder: '#ffd866',
    activeMatchColorOverviewRuler: '#ffd866',
  };
  const find = (forward: boolean, incremental = false) => {
    if (!query.value) {
      search.clearDecorations();
      count.textContent = '';
      return;
    }
    const found = forward
      ? search.findNext(query.value, { decorations, incremental })
      : search.findPrevious(query.value, { decorations });
    if (!found) count.textContent = 'No matches';
  };
  const closeSearch = () => {
    bar.hidden = true;
    search.clearDecorations();
    term.focus();
  };
  const bar = el(
    'div',
    { className: 'term-search', hidden: true },
    query,
    count,
    button('↑', 'Previous match', () => find(false)),
    button('↓', 'Next match', () => find(true)),
    button('×', 'Close the search', closeSearch),
  );
  bar.setAttribute('role', 'search');
  host.append(bar);
  const results = search.onDidChangeResults(({ resultIndex, resultCount }) => {
    count.textContent = resultCount === 0 ? 'No matches' : `${resultIndex + 1} of ${resultCount}`;
  });
  query.addEventListener('input', () => find(true, true));
  query.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      find(!e.shiftKey);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      closeSearch();
    }
  });
  const openSearch = () => {
    bar.hidden = false;
    const selected = term.getSelection();
    if (selected && !selected.includes('\n')) query.value = selected;
    query.focus();
    query.select();
    if (query.value) find(true, true);
  };

  return {
    term,
    fit,
    screen,
    writer,
    tell,
    leave,
    openSearch,
    parts: [screen, notice, bar],
    disposables: [titles, results],
    stop: () => clearTimeout(noticeTimer),
  };
}

type View = ReturnType<typeof buildView>;

// Copy, paste and find, from the keyboard and from a right-click menu.
function wireClipboardAndKeys(host: HTMLElement, view: View, paste: ((text: string) => void) | null) {
  const { term, tell } = view;
  const copy = () => {
    const text = term.getSelection();
    if (!text) return;
    copyText(text).catch((error) => tell(`Copy failed: ${String(error)}`));
  };
  const pasteClipboard = () => {
    if (!paste) return;
    navigator.clipboard
      .readText()
      .then((text) => text && paste(text))
      .catch((error) => tell(`Paste failed: ${String(error)}`));
  };
  const act = (action: KeyAction) => {
    if (action === 'copy') copy();
    else if (action === 'paste') pasteClipboard();
    else if (action === 'search') view.openSearch();
    else if (action === 'leave') view.leave();
  };
  const keys = createKeyMap();
  term.attachCustomKeyEventHandler((e) => {
    const action = keys(e);
    if (action === 'program') return true;
    // The page's own keys (zoom) pass on untouched; xterm.js ignores them.
    if (action === 'page') return false;
    e.preventDefault();
    if (e.type === 'keydown') act(action);
    return false;
  });

  const menu = el('div', { className: 'term-menu', hidden: true });
  menu.setAttribute('role', 'menu');
  menu.setAttribute('aria-label', 'Terminal');
  const item = (text: string, onClick: () => void) => {
    const b = el('button', { type: 'button', textContent: text });
    b.setAttribute('role', 'menuitem');
    b.addEventListener('click', () => {
      closeMenu();
      onClick();
      if (text !== 'Find…') term.focus();
    });
    return b;
  };
  const copyItem = item('Copy', copy);
  const pasteItem = item('Paste', pasteClipboard);
  const findItem = item('Find…', () => view.openSearch());
  menu.append(copyItem, pasteItem, findItem);
  host.append(menu);
  function closeMenu() {
    menu.hidden = true;
  }
  const openMenu = (e: MouseEvent) => {
    e.preventDefault();
    const box = host.getBoundingClientRect();
    const at = pointerInPage(e);
    copyItem.disabled = !term.hasSelection();
    copyItem.title = copyItem.disabled ? 'Select text in the terminal first' : 'Copy the selected text (Ctrl+Shift+C)';
    pasteItem.disabled = paste === null;
    pasteItem.title = paste ? 'Paste the clipboard into the terminal (Ctrl+Shift+V)' : 'This terminal takes no input';
    findItem.title = 'Find in the terminal (Ctrl+Shift+F)';
    menu.hidden = false;
    menu.style.left = `${Math.min(at.x - box.left, Math.max(0, box.width - menu.offsetWidth))}px`;
    menu.style.top = `${Math.min(at.y - box.top, Math.max(0, box.height - menu.offsetHeight))}px`;
    (menu.querySelector('button:not(:disabled)') as HTMLButtonElement | null)?.focus();
  };
  const menuKeys = (e: KeyboardEvent) => {
    const items = Array.from(menu.querySelectorAll<HTMLButtonElement>('button:not(:disabled)'));
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === 'Escape') {
      closeMenu();
      term.focus();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      items[(at + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length]?.focus();
    } else return;
    e.preventDefault();
    e.stopPropagation();
  };
  const outside = (e: MouseEvent) => {
    if (!menu.contains(e.target as Node)) closeMenu();
  };
  host.addEventListener('contextmenu', openMenu);
  menu.addEventListener('keydown', menuKeys);
  document.addEventListener('mousedown', outside, true);
  view.parts.push(menu);
  return () => {
    host.removeEventListener('contextmenu', openMenu);
    document.removeEventListener('mousedown', outside, true);
  };
}

// Fits the terminal to its host now and whenever the host's size changes;
// a hidden host (a tab in the background) keeps the last size.
function followSize(host: HTMLElement, view: View, resized?: (cols: number, rows: number) => void) {
  const { term, fit, screen } = view;
  const refit = () => {
    if (screen.clientWidth === 0 || screen.clientHeight === 0) return;
    const { cols, rows } = term;
    fit.fit();
    if (term.cols !== cols || term.rows !== rows) resized?.(term.cols, term.rows);
  };
  refit();
  const observer = new ResizeObserver(refit);
  observer.observe(host);
  const zoomed = onPageZoom((zoom) => {
    unzoom(screen, zoom);
    term.options.fontSize = FONT_SIZE * zoom;
    refit();
  });
  return () => {
    observer.disconnect();
    zoomed();
  };
}

// The terminal's part of the page stays at zoom 1, its font scaled instead:
// under the root's zoom xterm.js would map the mouse to the wrong cells.
function unzoom(screen: HTMLElement, zoom: number) {
  (screen.style as CSSStyleDeclaration & { zoom: string }).zoom = String(1 / zoom);
  screen.style.setProperty('--page-zoom', String(zoom));
}

function teardown(host: HTMLElement, view: View, undo: Array<() => void>) {
  for (const u of undo) u();
  for (const d of view.disposables) d.dispose();
  view.stop();
  view.writer.close();
  view.term.dispose();
  for (const p of view.parts) p.remove();
  host.classList.remove('term-host');
}

export function mountXterm(
  element: HTMLElement,
  session: TerminalInput,
  options: XtermOptions | ((bytes: number) => void) = {},
): XtermView {
  const opts: XtermOptions = typeof options === 'function' ? { onShown: options } : options;
  const view = buildView(element, { ...opts, readOnly: false });
  const { term, writer } = view;
  const input = term.onData(session.write);
  const undo = [
    wireClipboardAndKeys(element, view, (text) => term.paste(text)),
    followSize(element, view, session.resize),
    () => input.dispose(),
  ];
  session.resize(term.cols, term.rows);

  // A note of the session's own, on a line of its own after its output.
  const encoder = new TextEncoder();
  const note = async (text: string) => {
    await writer.write(encoder.encode('\x1b[0m')); // after everything before it was written
    const column = term.buffer.active.cursorX;
    await writer.write(encoder.encode(`${column > 0 ? '\r\n' : ''}${text}\r\n`));
  };
  const unsubscribe = session.subscribe?.({
    exit: (code, laterOutputDropped) => {
      term.options.cursorBlink = false;
      void note(exitLine(code, laterOutputDropped)).then(() => writer.write(encoder.encode('\x1b[?25l'))); // no cursor in a dead terminal
    },
    replaced: (why) => {
      if (opts.reloadNote) void note(replacedLine(why));
    },
    adopted: () => {
      if (opts.reloadNote) void note(ADOPTED_LINE);
    },
  });
  if (unsubscribe) undo.push(unsubscribe);
  return { term, writer, dispose: () => teardown(element, view, undo) };
}

// A terminal that only shows output the caller writes through its writer.
export function mountOutputXterm(element: HTMLElement, options: OutputViewOptions = {}): XtermView {
  const view = buildView(element, { ...options, readOnly: true });
  const undo = [wireClipboardAndKeys(element, view, null), followSize(element, view)];
  return { term: view.term, writer: view.writer, dispose: () => teardown(element, view, undo) };
}

export const MIN_FILL_HEIGHT = 240;

// Sizes `node` to reach the bottom of the pane that scrolls it, less the
// height `below()` keeps for what follows it, so a terminal fills the height
// it is given however much sits above it; never under MIN_FILL_HEIGHT.
// `whole`: the pane's full height instead, for a terminal under more than
// the pane can show, which is scrolled to when it is wanted.
export function fillPaneHeight(node: HTMLElement, below: () => number = () => 0, whole = false): () => void {
  let pane: HTMLElement | null = node.parentElement;
  while (pane && !/(auto|scroll)/.test(getComputedStyle(pane).overflowY)) pane = pane.parentElement;
  const fit = () => {
    if (!pane || node.offsetParent === null) return;
    const style = getComputedStyle(pane);
    const top = whole
      ? parseFloat(style.paddingTop) || 0
      : node.getBoundingClientRect().top - pane.getBoundingClientRect().top + pane.scrollTop;
    const bottom = parseFloat(style.paddingBottom) || 0;
    node.style.height = `${Math.max(MIN_FILL_HEIGHT, Math.floor(pane.clientHeight - top - bottom - below()))}px`;
  };
  fit();
  const observer = new ResizeObserver(fit);
  if (pane) observer.observe(pane);
  if (node.parentElement) observer.observe(node.parentElement);
  window.addEventListener('resize', fit);
  return () => {
    observer.disconnect();
    window.removeEventListener('resize', fit);
  };
}

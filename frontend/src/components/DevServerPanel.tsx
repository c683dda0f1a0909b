import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import {
  ALREADY_RUNNING,
  applyError,
  applyEvent,
  runningView,
  scriptName,
  scriptText,
  capturedSummary,
  closePreviewWhy,
  countsText,
  repeatText,
  seenAt,
  visibleErrors,
  type CapturedError,
  detectedText,
  initialView,
  isActive,
  previewLabel,
  statusText,
  type DevServerConfig,
} from '../lib/devServer';
import { joinPath } from '../lib/files';
import { invoke, listen, programs } from '../lib/ipc';
import { windowExists } from '../lib/plugins/desktop';
import './DevServerPanel.css';

const BUSY = 'Waiting for the last action to finish';

// Error capture is switched for the whole program; the page keeps what it
// set across a reload (and forgets it with the program).
const MONITORING_KEY = 'vantorel.errorMonitoring';
function storedMonitoring(): boolean {
  try {
    return window.sessionStorage.getItem(MONITORING_KEY) === '1';
  } catch {
    return false;
  }
}
function storeMonitoring(on: boolean) {
  try {
    window.sessionStorage.setItem(MONITORING_KEY, on ? '1' : '0');
  } catch {
    // no storage: a reload shows capture off
  }
}

// The server the core runs for `folder`, if any, as the panel shows it.
async function runningFor(folder: string) {
  await programs.restored;
  const r = await invoke('get_dev_server_errors', { projectId: folder });
  if (!r.devServers.some((d) => d.projectId === folder)) return null;
  return runningView(programs.get(`dev:${folder}`)?.url ?? null);
}

// A project's dev server: the folder typed here is the project (its path is
// its id), its detected command can be edited before starting, and the
// live output, the captured error count and the preview follow the core's events.
// A workstream's view gives its worktree as the folder to start from.
export function DevServerPanel({ defaultFolder = '' }: { defaultFolder?: string } = {}) {
  const [folderInput, setFolderInput] = useState(defaultFolder);
  const [folder, setFolder] = useState<string | null>(null);
  const [config, setConfig] = useState<DevServerConfig | null>(null);
  const [command, setCommand] = useState('');
  const [detecting, setDetecting] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [monitoring, setMonitoring] = useState(storedMonitoring);
  const [script, setScript] = useState<string | null>(null);
  const [view, setView] = useState(initialView);
  const [captured, setCaptured] = useState<{ entries: CapturedError[] } | null>(null);
  const [clearedAt, setClearedAt] = useState<number | null>(null);
  const [previewOpen, setPreviewOpen] = useState(false);
  const output = useRef<HTMLPreElement>(null);

  // The captured errors of this folder's server, as the core keeps them.
  const readErrors = useCallback(async () => {
    if (!folder) return;
    try {
      const r = await invoke('get_dev_server_errors', { projectId: folder });
      const mine = r.devServers.find((d) => d.projectId === folder);
      setCaptured(mine ? { entries: mine.errors } : null);
    } catch (err) {
      setError(`Could not read the captured errors: ${String(err)}`);
    }
  }, [folder]);

  // A burst of error lines reads the list once.
  const pending = useRef<ReturnType<typeof setTimeout>>();
  const readSoon = useCallback(() => {
    if (pending.current) return;
    pending.current = setTimeout(() => {
      pending.current = undefined;
      void readErrors();
    }, 250);
  }, [readErrors]);
  useEffect(() => () => clearTimeout(pending.current), []);

  useEffect(() => {
    if (!folder) return;
    let alive = true;
    const stops: Array<Promise<() => Promise<void>>> = [
      listen('dev-server-event', (e) => {
        if (alive) setView((v) => applyEvent(v, e.payload, folder));
      }),
      listen('dev-server-error', (e) => {
        if (!alive) return;
        setView((v) => applyError(v, e.payload, folder));
        if (e.payload.projectId === folder) readSoon();
      }),
    ];
    return () => {
      alive = false;
      for (const s of stops) s.then((unlisten) => unlisten()).catch(() => {});
    };
  }, [folder, readSoon]);

  // A new run starts with an empty buffer; a stopped server has none.
  useEffect(() => {
    if (view.status === 'starting' || view.status === 'running') void readErrors();
    else if (view.status === 'stopped') setCaptured(null);
  }, [view.status, readErrors]);

  useEffect(() => {
    const el = output.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [view.lines]);

  // Only the latest look counts: the first look into a workstream's folder
  // can answer after the user asked about another one.
  const looks = useRef(0);
  const lookInto = async (path: string) => {
    if (path === '') return;
    const look = ++looks.current;
    setDetecting(true);
    setError(null);
    try {
      const found = await invoke('detect_dev_server', { path });
      const name = found && scriptName(found);
      const [text, running] = await Promise.all([
        name ? invoke('read_text_file', { path: joinPath(path, 'package.json') }).then((t) => scriptText(t, name), () => null) : null,
        runningFor(path).catch(() => null),
      ]);
      if (look !== looks.current) return;
      setFolder(path);
      setConfig(found);
      setScript(text);
      setCommand(found?.command ?? '');
      setView(running ?? initialView());
      setCaptured(null);
      setClearedAt(null);
    } catch (err) {
      if (look === looks.current) setError(`Could not look into ${path}: ${String(err)}`);
    } finally {
      if (look === looks.current) setDetecting(false);
    }
  };
  const detect = (e: FormEvent) => {
    e.preventDefault();
    void lookInto(folderInput.trim());
  };
  // A workstream's tab looks into its worktree at once.
  useEffect(() => {
    if (defaultFolder.trim() !== '') void lookInto(defaultFolder.trim());
    // Only the folder given first: typing another one waits for the button.
  }, []);

  const run = async (what: () => Promise<unknown>, failure: string) => {
    setBusy(true);
    setError(null);
    try {
      await what();
    } catch (err) {
      setError(`${failure}: ${String(err)}`);
    } finally {
      setBusy(false);
    }
  };

  const active = isActive(view.status);
  const start = () =>
    run(async () => {
      try {
        await invoke('start_dev_server', { projectId: folder!, command: command.trim(), cwd: folder! });
      } catch (err) {
        // One started elsewhere (another panel, an earlier load of the page): shown with its Stop.
        const running = String(err) === ALREADY_RUNNING ? await runningFor(folder!).catch(() => null) : null;
        if (running) setView(running);
        throw running ? `${ALREADY_RUNNING}: it was started before; Stop ends it.` : err;
      }
    }, 'Could not start the dev server');
  const stop = () => run(() => invoke('stop_dev_server', { projectId: folder! }), 'Could not stop the dev server');
  const preview = () =>
    run(async () => {
      await invoke('open_preview_window', { label: previewLabel(folder!), url: view.url!, title: `Preview of ${folder}` });
      setPreviewOpen(true);
    }, 'Could not open the preview');
  const closePreview = () =>
    run(async () => {
      await invoke('close_preview_window', { label: previewLabel(folder!) });
      setPreviewOpen(false);
    }, 'Could not close the preview');
  // Closed from its own title bar, the preview is known gone once the user is back here.
  useEffect(() => {
    if (!previewOpen || !folder) return;
    const label = previewLabel(folder);
    const check = () => {
      void windowExists(invoke, label).then((there) => {
        if (!there) setPreviewOpen(false);
      });
    };
    window.addEventListener('focus', check);
    document.addEventListener('visibilitychange', check);
    return () => {
      window.removeEventListener('focus', check);
      document.removeEventListener('visibilitychange', check);
    };
  }, [previewOpen, folder]);
  const toggleMonitoring = (enabled: boolean) =>
    run(async () => {
      await invoke('set_error_monitoring', { enabled });
      setMonitoring(enabled);
      storeMonitoring(enabled);
      // Read apart from the switch, which must not stay busy for it.
      void readErrors();
    }, 'Could not switch error capture');

  const startWhy = !folder
    ? 'Choose a project folder first'
    : command.trim() === ''
      ? 'Enter the command that starts the dev server'
      : active
        ? 'The dev server is already running'
        : '';
  const previewWhy = !view.url ? 'The preview opens once the server has told its address' : '';
  const closeWhy = closePreviewWhy(previewOpen);
  const shownErrors = captured ? visibleErrors(captured.entries, clearedAt) : [];
  // Next to the buttons whose action failed, not below the output.
  const errorNotice = (
    <p className="notice error" role="alert" data-testid="dev-server-error">
      {error}
    </p>
  );

  return (
    <section className="dev-server-panel" aria-label="Dev server">
      <h2 className="section-title">Dev server</h2>
      <p className="hint">
        Runs the folder's dev server, shows its output and the error and warning lines it prints, and opens its page in
        a preview window. The command is looked up in package.json scripts, bin/dev, a Procfile or docker compose.
      </p>
      <form className="dev-server-row" onSubmit={detect}>
        <input
          type="text"
          value={folderInput}
          placeholder="Project folder"
          aria-label="Project folder for the dev server"
          data-testid="dev-server-folder"
          onChange={(e) => setFolderInput(e.target.value)}
        />
        <button type="submit" disabled={detecting || folderInput.trim() === ''} data-testid="dev-server-detect"
          title={folderInput.trim() === '' ? 'Enter a folder first' : detecting ? 'Looking into the folder…' : undefined}>
          {detecting ? 'Looking…' : 'Find dev command'}
        </button>
      </form>
      {folder && (
        <>
          <p className="dev-server-detected" data-testid="dev-server-detected">
            {detectedText(config, script)}
          </p>
          <div className="dev-server-row">
            <input
              type="text"
              value={command}
              placeholder="Command, e.g. npm run dev"
              aria-label={`Dev server command for ${folder}`}
              data-testid="dev-server-command"
              disabled={active}
              onChange={(e) => setCommand(e.target.value)}
            />
            {active || view.status === 'stopping' ? (
              <button type="button" onClick={stop} disabled={busy || view.status === 'stopping'} data-testid="dev-server-stop" aria-label={`Stop the dev server of ${folder}`}
                title={view.status === 'stopping' ? 'Waiting for the server to end' : undefined}>
                Stop
              </button>
            ) : (
              <button type="button" onClick={start} disabled={busy || startWhy !== ''} title={busy ? BUSY : startWhy || undefined}
                data-testid="dev-server-start" aria-label={`Start the dev server of ${folder}`}>
                Start
              </button>
            )}
            <button type="button" onClick={preview} disabled={busy || previewWhy !== ''} title={busy ? BUSY : previewWhy || undefined}
              data-testid="dev-server-preview" aria-label={`Open a preview of ${folder}`}>
              Open preview
            </button>
            <button type="button" onClick={closePreview} disabled={busy || closeWhy !== null} title={busy ? BUSY : closeWhy ?? undefined}
              data-testid="dev-server-close-preview" aria-label={`Close the preview of ${folder}`}>
              Close preview
            </button>
          </div>
          {error && errorNotice}
          <div className="dev-server-row dev-server-facts">
            <span role="status" data-testid="dev-server-status">{statusText(view)}</span>
            <span data-testid="dev-server-errors" title="Error and warning lines captured while error capture is on">
              {countsText(view)}
            </span>
            <label>
              <input type="checkbox" checked={monitoring} disabled={busy} data-testid="dev-server-monitoring"
                onChange={(e) => toggleMonitoring(e.target.checked)} />
              Capture errors
            </label>
          </div>
          <section className="dev-server-captured" aria-label={`Captured errors and warnings of ${folder}`}>
            <div className="dev-server-row">
              <h3>Captured errors and warnings</h3>
              <button type="button" onClick={() => void readErrors()} data-testid="dev-server-errors-refresh" aria-label={`Refresh the captured errors of ${folder}`}
                disabled={!active} title={active ? 'Read the captured lines again' : 'Only a running server has captured lines'}>
                Refresh
              </button>
              <button type="button" data-testid="dev-server-errors-clear" aria-label={`Clear the captured errors of ${folder} from view`} disabled={shownErrors.length === 0}
                title={shownErrors.length === 0 ? 'Nothing to clear' : 'Hide the lines seen so far; repeats show again'}
                onClick={() => setClearedAt(Date.now())}>
                Clear
              </button>
            </div>
            <p className="hint" data-testid="dev-server-errors-summary">
              {!monitoring
                ? 'Error capture is off: turn on "Capture errors" to collect error and warning lines.'
                : !active
                  ? 'Lines are captured while the server runs.'
                  : capturedSummary(captured?.entries ?? [])}
            </p>
            {shownErrors.length > 0 && (
              <ul className="dev-server-error-list" data-testid="dev-server-error-list">
                {shownErrors.map((e) => (
                  <li key={`${e.firstSeen}\n${e.message}`} className={`captured-${e.severity}`}>
                    <span className="severity">{e.severity}</span>
                    <span className="message">{e.message}</span>
                    <span className="repeats" title={e.count > 1 ? `Seen ${e.count} times in a row` : undefined}>
                      {repeatText(e.count)}
                    </span>
                    <span className="seen" title={`First seen ${seenAt(e.firstSeen)}`}>{seenAt(e.lastSeen)}</span>
                  </li>
                ))}
              </ul>
            )}
            {captured && captured.entries.length > 0 && shownErrors.length === 0 && (
              <p className="hint">Cleared; new lines appear here.</p>
            )}
          </section>
          <pre className="dev-server-output" ref={output} role="log" aria-label={`Dev server output for ${folder}`}
            tabIndex={0} data-testid="dev-server-output">
            {view.carried ? '… started before the page was loaded: its earlier output is not shown\n' : ''}
            {view.dropped > 0 ? `… ${view.dropped} earlier lines not shown\n` : ''}
            {view.lines.length === 0 ? (view.status === 'idle' ? 'No output yet.' : '') : view.lines.join('\n')}
          </pre>
        </>
      )}
      {error && !folder && errorNotice}
    </section>
  );
}

import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../../lib/ipc';
import type { EditorSettings } from '../../lib/commands';
import type { HealthStatus } from '../../lib/projectTools';
import { editorSettingsFacts, editorSettingsSource, healthSummary, healthWords } from '../../lib/settings';
import { useRefreshOnFocus } from '../../hooks/useRefreshOnFocus';
import type { VersionState } from '../../hooks/useAppVersion';
import { ErrorNote, errorText } from './ErrorNote';

type Load<T> = { state: 'loading' } | { state: 'ready'; value: T; at: Date } | { state: 'failed'; error: string };

// Reads a value on opening, when the window gets the focus back, on its own
// Refresh and whenever the page's refresh counter moves.
function useLoad<T>(read: () => Promise<T>, pageTick: number): [Load<T>, () => void] {
  const [load, setLoad] = useState<Load<T>>({ state: 'loading' });
  const refresh = useCallback(() => {
    setLoad((l) => (l.state === 'ready' ? l : { state: 'loading' }));
    read()
      .then((value) => setLoad({ state: 'ready', value, at: new Date() }))
      .catch((e) => setLoad({ state: 'failed', error: errorText(e) }));
  }, [read]);
  useRefreshOnFocus(refresh);
  useEffect(() => {
    if (pageTick > 0) refresh();
  }, [pageTick, refresh]);
  return [load, refresh];
}

const readEditor = () => invoke('detect_editor_settings');
const readHealth = () => invoke('health_check');

// The editor settings the file editor takes over from Cursor or VS Code.
export function EditorSettingsSection({ pageTick }: { pageTick: number }) {
  const [load] = useLoad<EditorSettings>(readEditor, pageTick);
  return (
    <section className="settings-section" aria-labelledby="settings-editor">
      <header>
        <h3 id="settings-editor">Editor settings</h3>
      </header>
      {load.state === 'loading' && <p role="status">Reading the editor settings…</p>}
      {load.state === 'failed' && <ErrorNote text="The editor settings could not be read." details={load.error} />}
      {load.state === 'ready' && (
        <div data-testid="editor-settings">
          <p className="hint">{editorSettingsSource(load.value)}</p>
          <dl className="settings-facts">
            {editorSettingsFacts(load.value).map((f) => (
              <div key={f.label} style={{ display: 'contents' }}>
                <dt>{f.label}</dt>
                <dd>{f.value}</dd>
              </div>
            ))}
          </dl>
        </div>
      )}
    </section>
  );
}

// What the core says about itself.
export function HealthSection({ version, pageTick }: { version: VersionState; pageTick: number }) {
  const [load, refresh] = useLoad<HealthStatus>(readHealth, pageTick);
  const windowVersion = version.status === 'ready' ? version.version : null;
  const words = load.state === 'ready' ? healthWords(load.value, windowVersion) : null;
  return (
    <section className="settings-section" aria-labelledby="settings-health">
      <header>
        <h3 id="settings-health">Health</h3>
        <button type="button" onClick={refresh} aria-label="Refresh the health check" data-testid="health-refresh">
          Refresh
        </button>
      </header>
      {load.state === 'loading' && <p role="status">Checking…</p>}
      {load.state === 'failed' && <ErrorNote text="The core did not answer the health check." details={load.error} />}
      {load.state === 'ready' && words && (
        <div data-testid="health">
          <p role="status">
            {healthSummary(words, load.value.version)}{' '}
            <span className="hint">Checked at {load.at.toLocaleTimeString()}.</span>
          </p>
          {words.versionNote && <p className="notice error">{words.versionNote}</p>}
          <ul className="settings-services" aria-label="Services of the desktop shell">
            {words.services.map((s) => (
              <li key={s.id}>{s.name}</li>
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}

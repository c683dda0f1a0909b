import { useCallback, useEffect, useState } from 'react';
import type { CliInfo } from '../../lib/agentRecords';
import { invoke } from '../../lib/ipc';
import { installOutcomeText } from '../../lib/projectTools';
import { NoticeLine, type Notice } from '../NoticeLine';

const LABELS: Record<string, string> = { claude: 'Claude Code', codex: 'Codex', cursor: 'Cursor agent', opencode: 'OpenCode' };

// The four agent tools, found or not, with an install button for each
// missing one and what its install ended with.
export function AgentToolStatus() {
  const [tools, setTools] = useState<CliInfo[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [installing, setInstalling] = useState<string | null>(null);
  const [outcomes, setOutcomes] = useState<Record<string, Notice>>({});

  const refresh = useCallback(async () => {
    try {
      setTools(await invoke('detect_clis'));
      setLoadError(null);
    } catch (e) {
      setLoadError(String(e));
    }
  }, []);
  useEffect(() => {
    void refresh();
  }, [refresh]);

  const install = async (name: string) => {
    setInstalling(name);
    const label = LABELS[name] ?? name;
    try {
      const r = await invoke('install_cli', { name });
      setOutcomes((o) => ({ ...o, [name]: installOutcomeText(label, r) }));
    } catch (e) {
      setOutcomes((o) => ({ ...o, [name]: { ok: false, text: `${label} could not be installed.`, details: String(e) } }));
    } finally {
      setInstalling(null);
      void refresh();
    }
  };

  return (
    <section aria-labelledby="agent-tools-title" data-testid="agent-tools">
      <h2 id="agent-tools-title" className="section-title">
        Agent tools
      </h2>
      {!tools && !loadError && <p role="status">Looking for agent tools…</p>}
      {loadError && (
        <div className="notice error" role="alert">
          <p>The agent tools could not be looked up.</p>
          <details>
            <summary>Details</summary>
            <pre>{loadError}</pre>
          </details>
        </div>
      )}
      {tools && (
        <ul className="cleanup-list">
          {tools.map((t) => {
            const label = LABELS[t.name] ?? t.name;
            const outcome = outcomes[t.name];
            return (
              <li key={t.name}>
                <span className="cleanup-name">{label}</span>
                <span className="meta" title={t.path ?? undefined}>
                  {t.available ? `Installed${t.version ? ` (${t.version})` : ''}` : 'Not installed'}
                </span>
                {!t.available && (
                  <button
                    type="button"
                    disabled={installing !== null}
                    title={installing !== null ? `Installing ${LABELS[installing] ?? installing}…` : undefined}
                    aria-label={`Install ${label}`}
                    onClick={() => void install(t.name)}
                  >
                    {installing === t.name ? 'Installing…' : 'Install'}
                  </button>
                )}
                {outcome && <NoticeLine notice={outcome} />}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

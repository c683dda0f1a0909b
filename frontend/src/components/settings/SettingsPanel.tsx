import { useCallback, useState, type FormEvent, type KeyboardEvent } from 'react';
import { invoke } from '../../lib/ipc';
import { vault } from '../../lib/pageVault';
import { checkForUpdate, type UpdateState } from '../../lib/plugins/updater';
import { vaultUnlockMessage } from '../../lib/fileNotice';
import { useAppVersion } from '../../hooks/useAppVersion';
import { useRefreshOnFocus } from '../../hooks/useRefreshOnFocus';
import type { AwsProfile } from '../../lib/accounts';
import { BedrockModels } from './BedrockModels';
import { DetectedLogins } from './DetectedLogins';
import { ErrorNote, errorText } from './ErrorNote';
import { downloadUpdate, type DownloadState } from '../../lib/settings';
import { EditorSettingsSection, HealthSection } from './SystemSections';
import './settings.css';

export function VaultUnlock({ onUnlocked }: { onUnlocked?: () => void } = {}) {
  const [passphrase, setPassphrase] = useState('');
  const [state, setState] = useState<'locked' | 'busy' | 'unlocked'>(vault.isUnlocked() ? 'unlocked' : 'locked');
  const [error, setError] = useState<string | null>(null);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setState('busy');
    setError(null);
    try {
      await vault.unlock(passphrase);
      setState('unlocked');
      onUnlocked?.();
    } catch (err) {
      setState('locked');
      setError(vaultUnlockMessage(String(err)));
    } finally {
      setPassphrase('');
    }
  };

  if (state === 'unlocked') return <p data-testid="vault-state">The secret vault is unlocked for this session.</p>;
  return (
    <form onSubmit={submit} aria-label="Unlock the secret vault">
      <label>
        Vault passphrase
        <input
          type="password"
          autoComplete="off"
          value={passphrase}
          onChange={(e) => setPassphrase(e.target.value)}
          data-testid="vault-passphrase"
        />
      </label>
      <button type="submit" disabled={state === 'busy' || passphrase === ''} title={passphrase === '' ? 'Type the passphrase first' : undefined}>
        {state === 'busy' ? 'Unlocking…' : 'Unlock vault'}
      </button>
      <p className="hint">Agent keys are kept in this vault. A new vault takes the passphrase you type now; it is never stored or sent anywhere.</p>
      {error && <p role="alert">{error}</p>}
    </form>
  );
}

function Updates() {
  const [update, setUpdate] = useState<UpdateState>({ status: 'idle' });
  const [download, setDownload] = useState<DownloadState>({ state: 'idle' });
  const check = async () => {
    setUpdate({ status: 'checking' });
    setDownload({ state: 'idle' });
    setUpdate(await checkForUpdate(invoke));
  };
  const fetchUpdate = async (version: string) => {
    setDownload({ state: 'downloading' });
    setDownload(await downloadUpdate(invoke, version));
  };
  return (
    <section className="settings-section" aria-labelledby="settings-updates">
      <header>
        <h3 id="settings-updates">Updates</h3>
      </header>
      <button
        type="button"
        onClick={check}
        disabled={update.status === 'checking'}
        title={update.status === 'checking' ? 'Asking for the newest version…' : undefined}
        data-testid="update-check"
      >
        {update.status === 'checking' ? 'Checking…' : 'Check for updates'}
      </button>
      <div data-testid="update-result">
        {update.status === 'current' && <p role="status">You have the newest version.</p>}
        {update.status === 'available' && (
          <>
            <p role="status">
              Version {update.update.version} is available. Install it with your system's package manager.
              {update.update.body && ` ${update.update.body}`}
            </p>
            <button
              type="button"
              onClick={() => void fetchUpdate(update.update.version)}
              disabled={download.state === 'downloading'}
              title={download.state === 'downloading' ? 'The download is still running' : 'Download the package and check its signature'}
              aria-label={`Download and verify version ${update.update.version}`}
            >
              {download.state === 'downloading' ? 'Downloading…' : 'Download and verify'}
            </button>
            {download.state === 'verified' && <p role="status">{download.text}</p>}
            {download.state === 'failed' && <ErrorNote text={download.text} details={download.details || null} />}
          </>
        )}
        {update.status === 'error' && (
          <ErrorNote
            text="Could not check for updates. Check the network connection and try again."
            details={update.message.replace(/\. Check the network connection and try again\.$/, '')}
          />
        )}
      </div>
    </section>
  );
}

type Profiles = { profiles: AwsProfile[] | null; error: string | null; busy: boolean };

// Settings of this computer: the vault, what the agent tools and AWS already
// hold, the models they offer, the editor settings taken over, updates and
// the core's health.
export function SettingsPanel() {
  const version = useAppVersion();
  const [aws, setAws] = useState<Profiles>({ profiles: null, error: null, busy: true });
  const checkProfiles = useCallback(() => {
    setAws((a) => ({ ...a, busy: true }));
    invoke('detect_aws_profiles')
      .then((d) => setAws({ profiles: d.profiles, error: null, busy: false }))
      .catch((e) => setAws((a) => ({ ...a, error: errorText(e), busy: false })));
  }, []);
  useRefreshOnFocus(checkProfiles);
  // Moving it makes every section read its facts again.
  const [tick, setTick] = useState(0);
  const refreshAll = () => {
    checkProfiles();
    setTick((t) => t + 1);
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'F5') {
      e.preventDefault();
      refreshAll();
    }
  };

  return (
    <section className="settings-panel" aria-labelledby="settings-title" onKeyDown={onKey} data-testid="settings-page">
      <header className="settings-head">
        <h2 id="settings-title" className="page-title">
          Settings
        </h2>
        <button type="button" onClick={refreshAll} title="Read the logins, profiles, editor settings and health again (F5)" data-testid="settings-refresh">
          Refresh
        </button>
      </header>
      <section className="settings-section" aria-labelledby="settings-vault">
        <header>
          <h3 id="settings-vault">Secret vault</h3>
        </header>
        <VaultUnlock />
      </section>
      <DetectedLogins
        profiles={aws.profiles}
        profilesError={aws.error}
        profilesBusy={aws.busy}
        onCheckProfiles={checkProfiles}
        pageTick={tick}
      />
      <BedrockModels profiles={aws.profiles} />
      <EditorSettingsSection pageTick={tick} />
      <Updates />
      <HealthSection version={version} pageTick={tick} />
    </section>
  );
}

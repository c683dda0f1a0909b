import { useState, type FormEvent } from 'react';
import { invoke } from '../../lib/ipc';
import { createVault } from '../../lib/plugins/vault';
import { checkForUpdate, type UpdateState } from '../../lib/plugins/updater';
import { vaultUnlockMessage } from '../../lib/fileNotice';
import { useAppVersion } from '../../hooks/useAppVersion';

// One vault per page: unlocked once per start, the passphrase kept nowhere.
export const vault = createVault(invoke);

export function VaultUnlock() {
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
  const version = useAppVersion();
  const [update, setUpdate] = useState<UpdateState>({ status: 'idle' });
  const check = async () => {
    setUpdate({ status: 'checking' });
    setUpdate(await checkForUpdate(invoke));
  };
  return (
    <div aria-label="Updates">
      <p data-testid="app-version">
        Version: {version.status === 'ready' ? version.version : version.status === 'loading' ? 'loading…' : 'unknown'}
      </p>
      <button type="button" onClick={check} disabled={update.status === 'checking'}>
        {update.status === 'checking' ? 'Checking…' : 'Check for updates'}
      </button>
      {update.status === 'current' && <p>You have the newest version.</p>}
      {update.status === 'available' && (
        <p>
          Version {update.update.version} is available. Install it with your system's package manager.
          {update.update.body && ` ${update.update.body}`}
        </p>
      )}
      {update.status === 'error' && <p role="alert">{update.message}</p>}
    </div>
  );
}

export function SettingsPanel() {
  return (
    <section className="settings-panel" aria-label="Settings">
      <h2>Settings</h2>
      <VaultUnlock />
      <Updates />
    </section>
  );
}

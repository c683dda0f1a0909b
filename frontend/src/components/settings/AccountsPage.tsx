import { useCallback, useState, type FormEvent, type ReactNode } from 'react';
import {
  attachAwsProfile,
  attachDetectedLogin,
  authTypeLabel,
  createIdentity,
  deleteCredential,
  detectedLogins,
  LOGIN_TOOLS,
  loginStateText,
  loadAccounts,
  providerName,
  saveCredential as saveCredentialWith,
  statusLabel,
  type AllDetections,
  type AwsProfile,
  type DetectedLogin,
  type Identity,
  type NewCredential,
  type StoredCredential,
  type ValidationResult,
} from '../../lib/accounts';
import { invoke } from '../../lib/ipc';
import { vault } from '../../lib/pageVault';
import { VaultUnlock } from './SettingsPanel';
import { ErrorNote } from './ErrorNote';
import { liveDeps, SignInRefresh } from './SignInRefresh';
import './AccountsPage.css';
import { useRefreshOnFocus } from '../../hooks/useRefreshOnFocus';

// Stores a finished credential of the key form or the sign-in button for an
// identity: secrets into the vault, the rest as a row.
export function saveCredential(identityId: string, c: NewCredential): Promise<string> {
  return saveCredentialWith(liveDeps, identityId, c);
}

type Check = { state: 'checking' } | { state: 'done'; result: ValidationResult } | { state: 'failed'; error: string };

// The identity a first key goes into when there is none yet.
const FIRST_IDENTITY = 'Default';

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// Settings page of provider accounts: the logins the agent tools already
// hold, the AWS profiles, and the identities with their credentials and
// whether each still works.
export function AccountsPage(props: { addCredentialSlot?: (onCredential: (c: NewCredential) => void) => ReactNode }) {
  const [detections, setDetections] = useState<AllDetections | null>(null);
  const [detectError, setDetectError] = useState<string | null>(null);
  const [identities, setIdentities] = useState<Identity[] | null>(null);
  const [credentials, setCredentials] = useState<StoredCredential[]>([]);
  const [dbError, setDbError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [newName, setNewName] = useState('');
  const [actionError, setActionError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [checks, setChecks] = useState<Record<string, Check>>({});
  const [folder, setFolder] = useState('');
  const [folderNote, setFolderNote] = useState<string | null>(null);
  const [vaultOpen, setVaultOpen] = useState(vault.isUnlocked());

  const validate = useCallback(async (id: string) => {
    setChecks((c) => ({ ...c, [id]: { state: 'checking' } }));
    try {
      const result = await invoke('validate_credential', { credentialId: id });
      setChecks((c) => ({ ...c, [id]: { state: 'done', result } }));
    } catch (e) {
      setChecks((c) => ({ ...c, [id]: { state: 'failed', error: errorText(e) } }));
    }
  }, []);

  const refresh = useCallback(async () => {
    setDetectError(null);
    invoke('detect_all_logins')
      .then(setDetections)
      .catch((e) => setDetectError(errorText(e)));
    try {
      const loaded = await loadAccounts(liveDeps);
      setIdentities(loaded.identities);
      setCredentials(loaded.credentials);
      setDbError(null);
      setSelected((s) => s ?? loaded.identities[0]?.id ?? null);
      for (const c of loaded.credentials) void validate(c.id);
    } catch (e) {
      setDbError(errorText(e));
    }
  }, [validate]);

  useRefreshOnFocus(refresh);

  const run = async (action: () => Promise<unknown>) => {
    setBusy(true);
    setActionError(null);
    try {
      await action();
      await refresh();
    } catch (e) {
      setActionError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const addIdentity = (e: FormEvent) => {
    e.preventDefault();
    void run(async () => {
      const made = await createIdentity(liveDeps, newName);
      setNewName('');
      setSelected(made.id);
    });
  };

  const attachLogin = (login: DetectedLogin) => {
    if (!selected || !login.provider) return;
    const provider = login.provider;
    void run(() => attachDetectedLogin(liveDeps, selected, { provider, label: login.label, account: login.account }));
  };

  const checkFolder = async (e: FormEvent) => {
    e.preventDefault();
    if (folder === '') return;
    setFolderNote('Looking…');
    try {
      const found = await invoke('detect_login_from_config_dir', { path: folder });
      if (!found.detected) {
        setFolderNote(`${found.error ?? 'No login found'}.`);
        return;
      }
      if (!selected) {
        setFolderNote(`Found a ${providerName(found.provider)} login. Create an identity first to attach it.`);
        return;
      }
      setFolderNote(null);
      const provider = found.provider as 'anthropic' | 'openai' | 'cursor';
      await run(() =>
        attachDetectedLogin(liveDeps, selected, { provider, label: `${providerName(provider)} login`, account: found.email, configDir: folder }),
      );
    } catch (e2) {
      setFolderNote(errorText(e2));
    }
  };

  // Before any identity exists, a key goes into a first one made for it.
  const onCredential = (c: NewCredential) => {
    if (identities && identities.length === 0) {
      void run(async () => {
        const made = await createIdentity(liveDeps, FIRST_IDENTITY);
        setSelected(made.id);
        await saveCredential(made.id, c);
      });
      return;
    }
    if (!selected) {
      setActionError('Choose an identity before adding a credential.');
      return;
    }
    void run(() => saveCredential(selected, c));
  };

  const noIdentity = 'Create or choose an identity first';
  // The key form is at the foot of the page: brought into view, its field focused.
  const toKeyForm = () => {
    const field = document.querySelector<HTMLElement>('[data-testid="api-key-input"]');
    field?.scrollIntoView({ block: 'center' });
    field?.focus();
  };
  const current = identities?.find((i) => i.id === selected) ?? null;
  const mine = credentials.filter((c) => c.identityId === selected);
  const usesLogin = (l: DetectedLogin) =>
    mine.some((c) => c.authType === 'detected' && c.provider === l.provider && c.configDir === null);
  const usesProfile = (p: AwsProfile) => mine.some((c) => c.authType === 'aws_profile' && c.awsProfileName === p.name);
  const offers = detections ? detectedLogins(detections).filter((l) => l.detected && l.provider) : [];

  return (
    <section
      className="accounts-page"
      aria-labelledby="accounts-title"
      data-testid="accounts-page"
      onKeyDown={(e) => {
        if (e.key === 'F5') {
          e.preventDefault();
          void refresh();
        }
      }}
    >
      <header className="accounts-head">
        <h2 id="accounts-title">Accounts</h2>
        <button type="button" onClick={() => void refresh()} disabled={busy} title={busy ? 'A change is still being saved' : 'Read the logins and credentials again (F5)'}>
          Refresh
        </button>
      </header>

      <h3>Identities</h3>
      {dbError && <ErrorNote text="The saved identities and credentials could not be read. Try Refresh." details={dbError} />}
      {!identities && !dbError && <p role="status">Loading…</p>}
      {identities && identities.length === 0 && <p>No identities yet. An identity groups the credentials an agent runs with.</p>}
      {identities && identities.length > 0 && (
        <div className="accounts-tabs" role="tablist" aria-label="Identities">
          {identities.map((i) => (
            <button
              key={i.id}
              type="button"
              role="tab"
              aria-selected={i.id === selected}
              onClick={() => setSelected(i.id)}
            >
              {i.name}
            </button>
          ))}
        </div>
      )}
      <form className="accounts-row" onSubmit={addIdentity}>
        <label>
          New identity
          <input
            type="text"
            value={newName}
            placeholder="Work"
            data-testid="accounts-identity-name"
            onChange={(e) => setNewName(e.target.value)}
          />
        </label>
        <button type="submit" data-testid="accounts-create-identity" disabled={newName.trim() === '' || busy} title={newName.trim() === '' ? 'Type a name first' : undefined}>
          Create
        </button>
      </form>
      {actionError && <p role="alert">{actionError}</p>}

      {current && (
        <>
          <h3>Credentials of {current.name}</h3>
          {mine.length === 0 && <p>No credentials yet. Use a login found on this computer or add a key below.</p>}
          <ul className="accounts-list" data-testid="credentials">
            {mine.map((c) => {
              const check = checks[c.id];
              return (
                <li key={c.id}>
                  <span className="accounts-name">{c.displayName}</span>
                  <span className="accounts-detail">
                    {providerName(c.provider)} · {authTypeLabel(c.authType)}
                  </span>
                  <span className="accounts-status" data-testid="credential-status" data-status={check?.state === 'done' ? check.result.status : check?.state}>
                    {!check || check.state === 'checking' ? 'Checking…' : null}
                    {check?.state === 'failed' && `Could not check: ${check.error}`}
                    {check?.state === 'done' && (
                      <>
                        <strong>{statusLabel(check.result)}</strong> — {check.result.message}
                        {check.result.remediation && <span className="accounts-fix">What to do: {check.result.remediation}</span>}
                      </>
                    )}
                  </span>
                  <button
                    type="button"
                    onClick={() => void validate(c.id)}
                    disabled={check?.state === 'checking'}
                    title={check?.state === 'checking' ? 'The check is still running' : undefined}
                    aria-label={`Check ${c.displayName} again`}
                  >
                    Check again
                  </button>
                  <SignInRefresh credential={c} vaultUnlocked={vaultOpen} onRefreshed={() => void refresh()} />
                  <button
                    type="button"
                    onClick={() => void run(() => deleteCredential(liveDeps, c.id))}
                    disabled={busy}
                    title={busy ? 'Another change is still being saved' : undefined}
                    aria-label={`Remove ${c.displayName}`}
                  >
                    Remove
                  </button>
                </li>
              );
            })}
          </ul>
        </>
      )}

      <h3 id="accounts-offers">Use a login found on this computer{current ? ` in ${current.name}` : ''}</h3>
      {detectError && <ErrorNote text="Could not look for logins." details={detectError} />}
      {!detections && !detectError && <p role="status">Looking for logins…</p>}
      {detections && (
        <>
          {offers.length === 0 && detections.aws.profiles.length === 0 && (
            <p className="hint">
              No agent tool is signed in and no AWS profile is set up. The Settings page shows each tool's login and how to
              sign in; or{' '}
              <button type="button" className="link-button" data-testid="accounts-to-key-form" onClick={toKeyForm}>
                add a key
              </button>{' '}
              below.
            </p>
          )}
          <ul className="accounts-list" data-testid="login-offers" aria-labelledby="accounts-offers">
            {offers.map((l) => (
              <li key={l.tool}>
                <span className="accounts-name">{l.label}</span>
                <span className="accounts-detail">{loginStateText(l)}</span>
                <button
                  type="button"
                  data-testid={`use-login-${l.tool}`}
                  disabled={!selected || busy || usesLogin(l)}
                  title={!selected ? noIdentity : usesLogin(l) ? `${current?.name ?? 'The identity'} already uses this login` : `Use this login in ${current?.name ?? 'the identity'}`}
                  aria-label={`Use the ${l.label} login in ${current?.name ?? 'the identity'}`}
                  onClick={() => attachLogin(l)}
                >
                  Use
                </button>
              </li>
            ))}
            {detections.aws.profiles.map((p, i) => (
              <li key={`aws-${p.name}-${i}`} data-testid="aws-profile-offer">
                <span className="accounts-name">AWS profile {p.name === '' ? '(unnamed)' : p.name}</span>
                <span className="accounts-detail">{p.region ? `Region ${p.region}` : 'No region set'}</span>
                <button
                  type="button"
                  disabled={!selected || busy || usesProfile(p)}
                  title={!selected ? noIdentity : usesProfile(p) ? `${current?.name ?? 'The identity'} already uses this profile` : 'Use this profile for AWS Bedrock'}
                  aria-label={`Use AWS profile ${p.name} in ${current?.name ?? 'the identity'}`}
                  onClick={() => selected && void run(() => attachAwsProfile(liveDeps, selected, p))}
                >
                  Use
                </button>
              </li>
            ))}
          </ul>
          {offers.length < LOGIN_TOOLS.length && (offers.length > 0 || detections.aws.profiles.length > 0) && (
            <p className="hint">Tools that are not signed in are listed, with how to sign in, on the Settings page.</p>
          )}
        </>
      )}

      <form className="accounts-row" onSubmit={checkFolder}>
        <label>
          Login in another folder
          <input
            type="text"
            value={folder}
            placeholder="/path/to/tool/config"
            onChange={(e) => setFolder(e.target.value)}
          />
        </label>
        <button type="submit" disabled={folder === '' || busy} title={folder === '' ? 'Type a folder first' : undefined}>
          Look
        </button>
      </form>
      {folderNote && <p role="status">{folderNote}</p>}

      {props.addCredentialSlot && identities && (current || identities.length === 0) && (
        <>
          <h3 id="accounts-add">{current ? `Add a key or an OpenAI sign-in to ${current.name}` : 'Add a key or an OpenAI sign-in'}</h3>
          {!current && (
            <p className="hint" data-testid="accounts-first-identity">
              It is kept in a new identity, {FIRST_IDENTITY}; more identities can be made above.
            </p>
          )}
          <div className="accounts-add">
            <VaultUnlock onUnlocked={() => setVaultOpen(true)} />
            {props.addCredentialSlot(onCredential)}
          </div>
        </>
      )}
    </section>
  );
}

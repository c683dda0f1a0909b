import { useEffect, useState } from 'react';
import { invoke } from '../../lib/ipc';
import {
  RefreshError,
  expiryText,
  refreshBlocker,
  refreshSignIn,
  signInExpiry,
  type RefreshDeps,
  type StoredCredential,
} from '../../lib/accounts';
import { VAULT_CLIENT } from '../../lib/plugins/vault';
import { vault } from '../../lib/pageVault';
import { ErrorNote, errorText } from './ErrorNote';

// What the account screens work with: the page's IPC and the unlocked vault.
export const liveDeps: RefreshDeps = {
  invoke,
  storeSecret: (ref, secret) => vault.storeSecret(ref, secret),
  readSecret: async (ref) => {
    if (!vault.isUnlocked()) throw new RefreshError('Unlock the vault first: the refresh token is kept there.', null);
    return invoke('plugin:vault|get_store_record', { client: VAULT_CLIENT, key: ref });
  },
  newId: () => crypto.randomUUID(),
  nowMs: () => Date.now(),
};

type Phase = { state: 'idle' } | { state: 'busy' } | { state: 'failed'; text: string; details: string | null };

// For an OpenAI sign-in that expires soon or has expired: its expiry in
// words and a refresh that needs no browser.
export function SignInRefresh(props: { credential: StoredCredential; vaultUnlocked: boolean; onRefreshed: () => void }) {
  const { credential } = props;
  const [phase, setPhase] = useState<Phase>({ state: 'idle' });
  const [now, setNow] = useState(() => Date.now());
  // The expiry moves toward "soon" while the page stays open.
  useEffect(() => {
    const t = window.setInterval(() => setNow(Date.now()), 30_000);
    return () => window.clearInterval(t);
  }, []);

  const expiry = signInExpiry(credential, now);
  if (expiry.state === 'not-oauth' || expiry.state === 'fresh') return null;
  const busy = phase.state === 'busy';
  const blocker = refreshBlocker(credential, props.vaultUnlocked, busy);

  const start = async () => {
    setPhase({ state: 'busy' });
    try {
      await refreshSignIn(liveDeps, credential);
      setPhase({ state: 'idle' });
      props.onRefreshed();
    } catch (e) {
      if (e instanceof RefreshError) setPhase({ state: 'failed', text: e.message, details: e.details });
      else setPhase({ state: 'failed', text: 'The refreshed sign-in could not be saved.', details: errorText(e) });
    }
  };

  return (
    <span className="accounts-refresh" data-testid="sign-in-expiry">
      <span>{expiryText(expiry)}</span>{' '}
      <button
        type="button"
        onClick={() => void start()}
        disabled={blocker !== null}
        title={blocker ?? 'Get a new access token from OpenAI without the browser'}
        aria-label={`Refresh sign-in of ${credential.displayName}`}
        data-testid="refresh-sign-in"
      >
        {busy ? 'Refreshing…' : 'Refresh sign-in'}
      </button>
      {blocker && !busy && <span className="hint"> {blocker}</span>}
      {phase.state === 'failed' && <ErrorNote text={phase.text} details={phase.details} />}
    </span>
  );
}

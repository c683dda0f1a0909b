import { useState, type FormEvent } from 'react';
import { invoke } from '../../lib/ipc';
import {
  KEY_PROVIDERS,
  apiKeyCredential,
  describeKeyCheck,
  guessProvider,
  hasModelList,
  providerLabel,
  validateBlocker,
  type Credential,
  type KeyCheck,
} from '../../lib/credentials';

// Choose a provider, paste a key, check it, then save it. The key stays in
// this component's state only; it is never logged or shown. A pasted key
// picks its provider by its prefix until the user chooses one; a key that
// looks like another provider's than the one chosen says so.
export function ApiKeyCredentialForm({ onCredential }: { onCredential: (c: Credential) => void }) {
  const [provider, setProvider] = useState<string>('openai');
  const [chosen, setChosen] = useState(false);
  const [apiKey, setApiKey] = useState('');
  const guess = guessProvider(apiKey);
  const [check, setCheck] = useState<KeyCheck>({ state: 'idle' });
  const busy = check.state === 'checking';
  const blocker = validateBlocker(apiKey, busy);

  const validate = async (e: FormEvent) => {
    e.preventDefault();
    if (blocker) return;
    setCheck({ state: 'checking' });
    try {
      const result = await invoke('validate_api_key', { provider, apiKey });
      const listed =
        result.valid && hasModelList(provider)
          ? await invoke('fetch_provider_models', { provider, apiKey }).catch(() => null)
          : null;
      setCheck(describeKeyCheck(provider, result, listed));
    } catch {
      setCheck({ state: 'rejected', text: 'The key could not be checked. Try again.' });
    }
  };

  const reset = (next: () => void) => {
    next();
    setCheck({ state: 'idle' });
  };

  return (
    <form className="panel" onSubmit={validate} data-testid="api-key-form" aria-label="Add an API key">
      <h3>Add an API key</h3>
      <label>
        Provider{' '}
        <select
          value={provider}
          onChange={(e) =>
            reset(() => {
              setChosen(true);
              setProvider(e.target.value);
            })
          }
          data-testid="api-key-provider"
        >
          {KEY_PROVIDERS.map((p) => (
            <option key={p.id} value={p.id}>
              {p.label}
            </option>
          ))}
        </select>
      </label>{' '}
      <label>
        API key{' '}
        <input
          type="password"
          autoComplete="off"
          spellCheck={false}
          value={apiKey}
          placeholder={`Paste your ${providerLabel(provider)} key`}
          onChange={(e) =>
            reset(() => {
              const key = e.target.value;
              setApiKey(key);
              const guessed = guessProvider(key);
              if (guessed && !chosen) setProvider(guessed);
            })
          }
          data-testid="api-key-input"
        />
      </label>{' '}
      <button type="submit" disabled={blocker !== null} title={blocker ?? undefined} data-testid="api-key-validate">
        {busy ? 'Validating…' : 'Validate'}
      </button>
      {blocker && !busy && <p className="hint">{blocker}</p>}
      {guess && guess !== provider && (
        <p className="hint" data-testid="api-key-guess">
          This looks like a key of {providerLabel(guess)}, not {providerLabel(provider)}.{' '}
          <button type="button" className="link-button" data-testid="api-key-use-guess"
            onClick={() => reset(() => setProvider(guess))}>
            Check it with {providerLabel(guess)}
          </button>
        </p>
      )}
      {check.state === 'rejected' && (
        <p className="notice error" role="alert" data-testid="api-key-result">
          {check.text}
        </p>
      )}
      {check.state === 'accepted' && (
        <div role="status" data-testid="api-key-result">
          <p className="notice">Key accepted by {providerLabel(provider)}.</p>
          {check.note && <p className="hint">{check.note}</p>}
          {check.models.length > 0 && (
            <details>
              <summary>{check.models.length} models available</summary>
              <ul data-testid="api-key-models">
                {check.models.map((m, i) => (
                  <li key={`${m.id}-${i}`} title={m.id}>
                    {m.name}
                  </li>
                ))}
              </ul>
            </details>
          )}
          <button type="button" onClick={() => onCredential(apiKeyCredential(provider, apiKey))} data-testid="api-key-save">
            Save
          </button>
        </div>
      )}
    </form>
  );
}

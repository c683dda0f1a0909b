import { useEffect, useRef, useState, type FormEvent } from 'react';
import { invoke } from '../../lib/ipc';
import type { AwsProfile } from '../../lib/accounts';
import { DEFAULT_REGION, bedrockBlocker, bedrockErrorWords, filterModels, type ErrorWords } from '../../lib/settings';
import { ErrorNote, errorText } from './ErrorNote';

type Listing =
  | { state: 'idle' }
  | { state: 'loading'; profile: string; region: string }
  | { state: 'ready'; profile: string; region: string; models: string[] }
  | { state: 'failed'; error: ErrorWords };

// The models a provider offers: keys list theirs when checked on the
// Accounts page; AWS Bedrock lists the active Anthropic models of a profile
// and region here.
export function BedrockModels({ profiles }: { profiles: AwsProfile[] | null }) {
  const [profile, setProfile] = useState<string | null>(null);
  const [region, setRegion] = useState(DEFAULT_REGION);
  const [listing, setListing] = useState<Listing>({ state: 'idle' });
  const [query, setQuery] = useState('');
  // Only the newest request may fill the list.
  const latest = useRef(0);

  const choose = (name: string | null) => {
    setProfile(name);
    const found = profiles?.find((p) => p.name === name);
    setRegion(found?.region ?? DEFAULT_REGION);
    setListing({ state: 'idle' });
  };

  // The first profile is chosen once the profiles are known, and a profile
  // that disappeared is let go.
  useEffect(() => {
    if (!profiles) return;
    if (profile === null || !profiles.some((p) => p.name === profile)) choose(profiles[0]?.name ?? null);
  }, [profiles]);

  const busy = listing.state === 'loading';
  const blocker = profiles && profiles.length === 0 ? 'Add an AWS profile first (see AWS profiles above).' : bedrockBlocker(profile, region, busy);

  const list = async (e: FormEvent) => {
    e.preventDefault();
    if (blocker || profile === null) return;
    const id = ++latest.current;
    const r = region.trim();
    setListing({ state: 'loading', profile, region: r });
    setQuery('');
    try {
      const models = await invoke('list_bedrock_models', { profileName: profile, region: r });
      if (id === latest.current) setListing({ state: 'ready', profile, region: r, models });
    } catch (err) {
      if (id === latest.current) setListing({ state: 'failed', error: bedrockErrorWords(errorText(err), profile, r) });
    }
  };

  const shown = listing.state === 'ready' ? filterModels(listing.models, query) : [];

  return (
    <section className="settings-section" aria-labelledby="settings-models">
      <header>
        <h3 id="settings-models">Models</h3>
      </header>
      <p className="hint">
        OpenAI and Anthropic list their models when you check a key on the Accounts page. AWS Bedrock lists the Anthropic
        models an AWS profile may use in a region:
      </p>
      <form className="settings-form" onSubmit={list} aria-label="List AWS Bedrock models">
        <label>
          AWS profile
          <select
            value={profile ?? ''}
            onChange={(e) => choose(e.target.value)}
            disabled={!profiles || profiles.length === 0}
            title={
              !profiles
                ? 'Reading the AWS profiles…'
                : profiles.length === 0
                  ? 'No AWS profile was found on this computer.'
                  : undefined
            }
            data-testid="bedrock-profile"
          >
            {!profiles && <option value="">Looking for profiles…</option>}
            {profiles && profiles.length === 0 && <option value="">No profiles</option>}
            {profiles?.map((p, i) => (
              <option key={`${p.name}-${i}`} value={p.name}>
                {p.name === '' ? '(unnamed)' : p.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          Region
          <input
            type="text"
            value={region}
            spellCheck={false}
            onChange={(e) => {
              setRegion(e.target.value);
              setListing({ state: 'idle' });
            }}
            data-testid="bedrock-region"
          />
        </label>
        <button
          type="submit"
          disabled={blocker !== null}
          title={blocker ?? undefined}
          aria-label={profile !== null ? `List the Bedrock models of profile ${profile} in ${region.trim() || 'no region'}` : 'List the Bedrock models'}
          data-testid="bedrock-list"
        >
          {busy ? 'Listing…' : 'List models'}
        </button>
      </form>
      {blocker && !busy && <p className="hint">{blocker}</p>}
      <div data-testid="bedrock-result">
        {listing.state === 'loading' && (
          <p role="status">
            Asking AWS Bedrock for the models of profile {listing.profile} in {listing.region}…
          </p>
        )}
        {listing.state === 'failed' && <ErrorNote text={listing.error.text} details={listing.error.details} />}
        {listing.state === 'ready' && listing.models.length === 0 && (
          <p role="status">
            AWS Bedrock lists no active Anthropic models for profile {listing.profile} in {listing.region}.
          </p>
        )}
        {listing.state === 'ready' && listing.models.length > 0 && (
          <>
            <p role="status">
              {listing.models.length} active Anthropic model{listing.models.length === 1 ? '' : 's'} for profile{' '}
              {listing.profile} in {listing.region}:
            </p>
            {listing.models.length > 5 && (
              <label>
                Filter{' '}
                <input
                  type="search"
                  value={query}
                  placeholder="sonnet 4"
                  onChange={(e) => setQuery(e.target.value)}
                  data-testid="bedrock-filter"
                />
              </label>
            )}
            {shown.length === 0 && <p className="hint">No model matches “{query}”.</p>}
            <ul className="settings-models" data-testid="bedrock-models">
              {shown.map((m, i) => (
                <li key={`${m}-${i}`}>{m}</li>
              ))}
            </ul>
          </>
        )}
      </div>
    </section>
  );
}

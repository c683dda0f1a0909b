import { useState } from 'react';
import { invoke } from '../../lib/ipc';
import { oauthCredential, signInFailureText, type Credential } from '../../lib/credentials';

type Phase = { state: 'idle' } | { state: 'waiting' } | { state: 'done'; email: string | null } | { state: 'failed'; text: string };

// Signs in with OpenAI in the default browser and hands the tokens on.
export function OpenAiSignIn({ onCredential }: { onCredential: (c: Credential) => void }) {
  const [phase, setPhase] = useState<Phase>({ state: 'idle' });
  const waiting = phase.state === 'waiting';

  const start = async () => {
    setPhase({ state: 'waiting' });
    try {
      const r = await invoke('start_openai_oauth');
      const credential = oauthCredential(r);
      if (!credential) {
        setPhase({ state: 'failed', text: signInFailureText(r.error) });
        return;
      }
      setPhase({ state: 'done', email: r.email });
      onCredential(credential);
    } catch {
      setPhase({ state: 'failed', text: 'The sign-in could not be started. Try again.' });
    }
  };

  return (
    <section className="panel" data-testid="openai-sign-in" aria-label="Sign in with OpenAI">
      <h3>OpenAI account</h3>
      <button
        type="button"
        onClick={start}
        disabled={waiting}
        title={waiting ? 'A sign-in is already waiting for the browser' : undefined}
        data-testid="openai-sign-in-button"
      >
        {waiting ? 'Waiting for the browser…' : 'Sign in with OpenAI'}
      </button>
      {waiting && (
        <p className="hint" role="status">
          Finish signing in in the browser window that opened. To cancel, close that window; this stops waiting after 5
          minutes.
        </p>
      )}
      {phase.state === 'done' && (
        <p className="notice" role="status" data-testid="openai-sign-in-result">
          Signed in{phase.email ? ` as ${phase.email}` : ''}.
        </p>
      )}
      {phase.state === 'failed' && (
        <p className="notice error" role="alert" data-testid="openai-sign-in-result">
          {phase.text}
        </p>
      )}
    </section>
  );
}

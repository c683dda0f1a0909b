import { useState } from 'react';
import type { Credential } from '../../lib/credentials';
import { ApiKeyCredentialForm } from './ApiKeyCredentialForm';
import { OpenAiSignIn } from './OpenAiSignIn';

// Both ways of adding a credential until the settings page mounts them;
// shows what would be stored, secrets left out.
export function CredentialDemo() {
  const [last, setLast] = useState<string | null>(null);
  const took = (c: Credential) => setLast(c.kind === 'api_key' ? `${c.provider} API key` : `OpenAI sign-in${c.email ? ` (${c.email})` : ''}`);
  return (
    <div data-testid="credential-demo">
      <ApiKeyCredentialForm onCredential={took} />
      <OpenAiSignIn onCredential={took} />
      <p className="hint" role="status">{last ? `Ready to store: ${last}.` : 'No credential added yet.'}</p>
    </div>
  );
}

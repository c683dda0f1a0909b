// The secret vault as the page uses it: unlocked once per start with the
// user's passphrase (kept nowhere), and the "__vault__:" placeholders of an
// identity's environment replaced by their secrets just before a run.
import type { Invoke } from '../commands';

export const VAULT_CLIENT = 'vantorel';
export const PLACEHOLDER = '__vault__:';

export interface Vault {
  unlock(passphrase: string): Promise<void>;
  isUnlocked(): boolean;
  storeSecret(ref: string, secret: string): Promise<void>;
  resolveEnv(env: Record<string, string>): Promise<Record<string, string>>;
}

export class MissingSecretError extends Error {
  constructor(readonly variable: string, readonly ref: string) {
    super(`The vault holds no secret for ${variable} (${ref}). Add the key again in the identity's settings.`);
  }
}

export function createVault(invoke: Invoke): Vault {
  let unlocked = false;
  const needUnlocked = () => {
    if (!unlocked) throw new Error('Unlock the vault with its passphrase first.');
  };
  return {
    async unlock(passphrase) {
      await invoke('plugin:vault|initialize', { password: passphrase });
      await invoke('plugin:vault|create_client', { client: VAULT_CLIENT });
      unlocked = true;
    },
    isUnlocked: () => unlocked,
    async storeSecret(ref, secret) {
      needUnlocked();
      await invoke('plugin:vault|save_store_record', { client: VAULT_CLIENT, key: ref, value: secret });
      await invoke('plugin:vault|save');
    },
    async resolveEnv(env) {
      const out: Record<string, string> = {};
      for (const [name, value] of Object.entries(env)) {
        if (!value.startsWith(PLACEHOLDER)) {
          out[name] = value;
          continue;
        }
        needUnlocked();
        const ref = value.slice(PLACEHOLDER.length);
        const secret = await invoke('plugin:vault|get_store_record', { client: VAULT_CLIENT, key: ref });
        if (secret === null) throw new MissingSecretError(name, ref);
        out[name] = secret;
      }
      return out;
    },
  };
}

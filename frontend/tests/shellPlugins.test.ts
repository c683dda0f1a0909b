import { describe, expect, it, vi } from 'vitest';
import type { Invoke } from '../src/lib/commands';
import { createVault, MissingSecretError, VAULT_CLIENT } from '../src/lib/plugins/vault';
import { chooseFolder, notifyRunEnded, windowExists } from '../src/lib/plugins/desktop';
import { checkForUpdate } from '../src/lib/plugins/updater';

type Handler = (args: Record<string, unknown> | undefined) => unknown;

function fakeInvoke(handlers: Record<string, Handler>) {
  const calls: [string, unknown][] = [];
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    calls.push([command, args]);
    const h = handlers[command];
    if (!h) throw new Error(`unexpected ${command}`);
    return h(args);
  }) as unknown as Invoke;
  return { invoke, calls };
}

describe('vault', () => {
  it('replaces only placeholders, after unlocking', async () => {
    const secrets: Record<string, string> = { 'cred-1': 'sk-live' };
    const { invoke, calls } = fakeInvoke({
      'plugin:vault|initialize': () => null,
      'plugin:vault|create_client': () => null,
      'plugin:vault|get_store_record': (a) => secrets[a!.key as string] ?? null,
    });
    const vault = createVault(invoke);
    const env = { ANTHROPIC_API_KEY: '__vault__:cred-1', AWS_REGION: 'eu-west-1' };
    await expect(vault.resolveEnv(env)).rejects.toThrow('Unlock the vault');
    await vault.unlock('my passphrase');
    expect(await vault.resolveEnv(env)).toEqual({ ANTHROPIC_API_KEY: 'sk-live', AWS_REGION: 'eu-west-1' });
    expect(calls).toContainEqual(['plugin:vault|get_store_record', { client: VAULT_CLIENT, key: 'cred-1' }]);
    await expect(vault.resolveEnv({ X: '__vault__:gone' })).rejects.toBeInstanceOf(MissingSecretError);
  });

  it('stays locked when the passphrase is wrong', async () => {
    const { invoke } = fakeInvoke({
      'plugin:vault|initialize': () => {
        throw new Error('The vault password is wrong');
      },
    });
    const vault = createVault(invoke);
    await expect(vault.unlock('nope')).rejects.toThrow('wrong');
    expect(vault.isUnlocked()).toBe(false);
  });
});

describe('desktop', () => {
  it('answers the chosen folder or null', async () => {
    let answer: unknown = '/home/u/repo';
    const { invoke, calls } = fakeInvoke({ 'plugin:dialog|open': () => answer });
    expect(await chooseFolder(invoke)).toBe('/home/u/repo');
    expect(calls[0][1]).toMatchObject({ options: { directory: true } });
    answer = null;
    expect(await chooseFolder(invoke)).toBeNull();
  });

  it.each([
    ['an open window', () => true, true],
    ['a window closed from its title bar', () => { throw 'There is no window labelled preview-1'; }, false],
    ['a refusal that says nothing of the window', () => { throw 'Command plugin:window|is_visible not allowed by ACL'; }, true],
  ])('tells whether %s is still there', async (_what, answer, there) => {
    const { invoke, calls } = fakeInvoke({ 'plugin:window|is_visible': answer });
    expect(await windowExists(invoke, 'preview-1')).toBe(there);
    expect(calls[0][1]).toEqual({ label: 'preview-1' });
  });

  it('notifies only when the window is not focused', async () => {
    let focused = true;
    const { invoke, calls } = fakeInvoke({
      'plugin:window|is_focused': () => focused,
      'plugin:notification|notify': () => null,
    });
    expect(await notifyRunEnded(invoke, 'Run finished', 'fix-login')).toBe(false);
    focused = false;
    expect(await notifyRunEnded(invoke, 'Run finished', 'fix-login')).toBe(true);
    expect(calls.filter(([c]) => c === 'plugin:notification|notify')).toHaveLength(1);
  });
});

describe('updater', () => {
  it.each([
    [{ version: '0.2.0', currentVersion: '0.1.9', body: '', date: '' }, 'available'],
    [null, 'current'],
  ])('check answer %j is %s', async (answer, status) => {
    const { invoke } = fakeInvoke({ 'plugin:updater|check': () => answer });
    expect((await checkForUpdate(invoke)).status).toBe(status);
  });

  it('turns a refused signature into words', async () => {
    const { invoke } = fakeInvoke({
      'plugin:updater|check': () => {
        throw 'The update signature is not valid: the data does not match its signature';
      },
    });
    const state = await checkForUpdate(invoke);
    expect(state).toEqual({
      status: 'error',
      message: 'The update signature is not valid: the data does not match its signature. Check the network connection and try again.',
    });
  });
});

import { describe, expect, it, vi } from 'vitest';
import { agentEnvironment, envProblem, identityFolders, rememberIdentity, storedIdentity, type EnvDeps } from '../src/lib/agentIdentity';
import type { Invoke } from '../src/lib/commands';
import { createVault } from '../src/lib/plugins/vault';

// A core that answers `resolved` for resolve_identity_env and holds `secrets`
// in its vault; the vault opens with any passphrase. Every identity exists
// but those in `deleted`.
function core(resolved: { env: Record<string, string>; warnings: string[] } | Error, secrets: Record<string, string>, deleted: string[] = []) {
  const calls: Array<[string, unknown]> = [];
  const invoke = vi.fn(async (command: string, args?: unknown) => {
    calls.push([command, args]);
    if (command === 'plugin:sql|select') {
      const [id] = (args as { values: string[] }).values;
      return deleted.includes(id) ? [] : [{ id }];
    }
    if (command === 'resolve_identity_env') {
      if (resolved instanceof Error) throw resolved.message;
      return resolved;
    }
    if (command === 'plugin:vault|get_store_record') return secrets[(args as { key: string }).key] ?? null;
    return null;
  }) as unknown as Invoke;
  return { invoke, calls };
}

async function deps(invoke: Invoke, unlocked: boolean): Promise<EnvDeps> {
  const vault = createVault(invoke);
  if (unlocked) await vault.unlock('pass');
  return { invoke, vault };
}

describe('the environment of an identity', () => {
  const KEY = { ANTHROPIC_API_KEY: '__vault__:credential:c1:api_key' };
  it.each([
    ['a secret from the open vault', KEY, true, { kind: 'ready', env: { ANTHROPIC_API_KEY: 'sk-1' }, warnings: [] }],
    ['values without placeholders as they are', { AWS_PROFILE: 'dev', AWS_REGION: '' }, false,
      { kind: 'ready', env: { AWS_PROFILE: 'dev', AWS_REGION: '' }, warnings: [] }],
    ['a locked vault', KEY, false, { kind: 'locked', variables: ['ANTHROPIC_API_KEY'], warnings: [] }],
    ['a secret the vault lacks', { OPENAI_API_KEY: '__vault__:credential:gone:api_key' }, true,
      { kind: 'missing', variable: 'OPENAI_API_KEY', ref: 'credential:gone:api_key', warnings: [] }],
    ['a mix of both kinds', { ...KEY, CLAUDE_CONFIG_DIR: '/c' }, true,
      { kind: 'ready', env: { ANTHROPIC_API_KEY: 'sk-1', CLAUDE_CONFIG_DIR: '/c' }, warnings: [] }],
  ])('%s', async (_, env, unlocked, expected) => {
    const { invoke, calls } = core({ env, warnings: [] }, { 'credential:c1:api_key': 'sk-1' });
    const outcome = await agentEnvironment(await deps(invoke, unlocked), 'id-1', 'claude');
    expect(outcome).toEqual(expected);
    expect(calls.find(([c]) => c === 'resolve_identity_env')?.[1]).toEqual({ identityId: 'id-1', agentCli: 'claude', credentialId: null });
    // A locked vault is never asked.
    if (!unlocked) expect(calls.some(([c]) => c === 'plugin:vault|get_store_record')).toBe(false);
  });

  it('an identity deleted since it was chosen starts nothing and is not resolved', async () => {
    const { invoke, calls } = core({ env: {}, warnings: ['No anthropic credential on this identity — using system default'] }, {}, ['id-1']);
    expect(await agentEnvironment(await deps(invoke, true), 'id-1', 'claude')).toEqual({ kind: 'gone' });
    expect(calls.some(([c]) => c === 'resolve_identity_env')).toBe(false);
    expect(envProblem({ kind: 'gone' }, 'Work')).toBe(
      'Work was deleted, so the agent was not started under another account. Choose another identity, or None.',
    );
  });

  it('no identity starts with an empty environment and asks nothing', async () => {
    const { invoke, calls } = core({ env: KEY, warnings: [] }, {});
    expect(await agentEnvironment(await deps(invoke, false), null, 'claude')).toEqual({ kind: 'ready', env: {}, warnings: [] });
    expect(calls).toEqual([]);
  });

  it('keeps the warnings and tells a failing core apart', async () => {
    const warned = core({ env: {}, warnings: ['No gemini credential on this identity — using system default'] }, {});
    expect(await agentEnvironment(await deps(warned.invoke, false), 'id', 'gemini')).toEqual({
      kind: 'ready',
      env: {},
      warnings: ['No gemini credential on this identity — using system default'],
    });
    const broken = core(new Error('Database not initialized'), {});
    expect(await agentEnvironment(await deps(broken.invoke, true), 'id', 'claude')).toEqual({
      kind: 'failed',
      error: 'Database not initialized',
    });
  });

  it('says in words why nothing starts, naming no secret', () => {
    expect(envProblem({ kind: 'ready', env: {}, warnings: [] }, 'Work')).toBeNull();
    const locked = envProblem({ kind: 'locked', variables: ['ANTHROPIC_API_KEY'], warnings: [] }, 'Work');
    expect(locked).toContain('vault, which is locked');
    expect(locked).toContain('Open Accounts');
    expect(envProblem({ kind: 'missing', variable: 'OPENAI_API_KEY', ref: 'r', warnings: [] }, 'Work')).toContain('OPENAI_API_KEY of Work');
  });
});

describe('the remembered identity', () => {
  it.each([
    [[{ chosen: 'a', fallback: 'b' }], 'a'],
    [[{ chosen: null, fallback: 'b' }], 'b'],
    [[{ chosen: null, fallback: null }], null],
    [[], null],
  ])('row %j -> %s', async (rows, expected) => {
    const invoke = vi.fn(async () => rows) as unknown as Invoke;
    expect(await storedIdentity(invoke, 'ws')).toBe(expected);
  });

  it('binds the values instead of writing them into the statement', async () => {
    const invoke = vi.fn(async () => null);
    await rememberIdentity(invoke as unknown as Invoke, "ws'; DROP TABLE x", null);
    const [, args] = invoke.mock.calls[0] as unknown as [string, { query: string; values: unknown[] }];
    expect(args.query).not.toContain('DROP');
    expect(args.values).toEqual([null, "ws'; DROP TABLE x"]);
  });
});

describe('the folders an identity names for reading sessions again', () => {
  it.each([
    ['a login folder, not the secret beside it', { ANTHROPIC_API_KEY: '__vault__:credential:c1:api_key', CLAUDE_CONFIG_DIR: '/c' },
      'id-1', { CLAUDE_CONFIG_DIR: '/c' }],
    ["codex's folder", { CODEX_CONFIG_DIR: '/x', CODEX_HOME: '/x' }, 'id-1', { CODEX_CONFIG_DIR: '/x', CODEX_HOME: '/x' }],
    ['no identity', { CLAUDE_CONFIG_DIR: '/c' }, null, {}],
  ])('%s', async (_, env, identity, expected) => {
    const { invoke, calls } = core({ env, warnings: [] }, {});
    expect(await identityFolders(invoke, identity, 'claude')).toEqual(expected);
    // No vault is asked: nothing secret is read.
    expect(calls.some(([c]) => c.startsWith('plugin:vault'))).toBe(false);
  });

  it('gives the defaults when the identity cannot be read', async () => {
    const { invoke } = core(new Error('Database not initialized'), {});
    expect(await identityFolders(invoke, 'id-1', 'codex')).toEqual({});
  });
});

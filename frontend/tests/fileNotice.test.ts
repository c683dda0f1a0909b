import { describe, expect, it, vi } from 'vitest';
import type { Invoke } from '../src/lib/commands';
import { checkDatabase, DATABASE_FILE, describeDatabaseError, vaultUnlockMessage } from '../src/lib/fileNotice';

const failed = (cause: string) => `Failed to load database sqlite:vantorel.db: ${cause}`;

describe('describeDatabaseError', () => {
  // The core's texts for each kind of bad file (pinned by the plugin's tests).
  it.each([
    ['file is not a database', /damaged/, /Restore it from a backup/],
    ['database disk image is malformed', /damaged/, /move it away/],
    ['migration 999 is recorded in the database but unknown to this release', /newer release/, /Install that release/],
    ['database is locked', /in use by another program/, /Close the other program/],
    ['attempt to write a readonly database', /read-only/, /write permission/],
    ['something nobody expected', /could not be opened/, /Check the file/],
  ])('%s', (cause, what, todo) => {
    const n = describeDatabaseError(failed(cause));
    expect(n.what).toMatch(what);
    expect(n.todo).toMatch(todo);
    expect(n.todo).toMatch(/^Vantorel did not change the file\./);
    expect(n.file).toBe(DATABASE_FILE);
    expect(n.detail).toBe(failed(cause));
  });
});

describe('checkDatabase', () => {
  it('is null when the database opens and a notice when it does not', async () => {
    let answer: () => unknown = () => 'sqlite:vantorel.db';
    const invoke = vi.fn(async (cmd: string, args: unknown) => {
      expect([cmd, args]).toEqual(['plugin:sql|load', { db: 'sqlite:vantorel.db' }]);
      return answer();
    }) as unknown as Invoke;
    expect(await checkDatabase(invoke)).toBeNull();
    answer = () => {
      throw failed('file is not a database');
    };
    const notice = await checkDatabase(invoke);
    expect(notice?.what).toMatch(/damaged/);
    expect(notice?.detail).toBe(failed('file is not a database'));
  });
});

describe('vaultUnlockMessage', () => {
  it('asks for the passphrase only when the file is a vault', () => {
    expect(vaultUnlockMessage('Error: The vault password is wrong, or the vault file was changed')).toBe(
      'The vault password is wrong, or the vault file was changed. Type the passphrase you chose when the vault was made.',
    );
    const foreign = '/h/vault.hold is not a vault file of this program (damaged or replaced); it was left as it is';
    expect(vaultUnlockMessage(foreign)).toBe(`${foreign}.`);
    expect(vaultUnlockMessage('The vault file is too large to be a vault')).not.toMatch(/passphrase/);
  });
});

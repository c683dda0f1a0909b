import { describe, expect, it } from 'vitest';
import { pathKindOf } from '../src/lib/paths';
import { autoCheckpointText, autoSavedText, checkpointSaved, lastAutoSave, NOTHING_TO_COMMIT, runLabel, tabText } from '../src/lib/workstreamView';

// Save checkpoint showed git's own line ("[vantorel/greeting 89d36eb]
// checkpoint … — 2 files changed") as its result.
describe('the manual checkpoint in words', () => {
  it.each([
    [
      'several files',
      '[vantorel/greeting 89d36eb] checkpoint 2026-03-14 09:05 — 2 files changed\n 2 files changed, 3 insertions(+), 1 deletion(-)',
      'Checkpoint 89d36eb saved: 2 files',
    ],
    ['one file', '[vantorel/a 1234567] checkpoint 2026-03-14 09:05 — 1 file changed\n 1 file changed, 1 insertion(+)', 'Checkpoint 1234567 saved: 1 file'],
    ['the first commit of a branch', '[vantorel/a (root-commit) abcdef0] checkpoint\n 3 files changed', 'Checkpoint abcdef0 saved: 3 files'],
    ['no summary line', '[vantorel/a abcdef0] checkpoint', 'Checkpoint abcdef0 saved'],
    ['nothing to commit', NOTHING_TO_COMMIT, 'Nothing to save: no changes since the last commit.'],
    ['an answer of another shape', 'something else\nmore', 'something else'],
  ])('%s', (_, answer, said) => {
    expect(checkpointSaved(answer)).toBe(said);
  });

  it('the automatic ones in one line', () => {
    expect(autoCheckpointText([])).toBe('Auto-checkpoint every 5 min: none yet');
    const seen = [
      { timestamp: 100, message: 'a' },
      { timestamp: 200, message: 'b' },
    ];
    expect(autoCheckpointText(seen, (s) => `t${s}`)).toBe('Auto-checkpoint t200 · 2 this session');
  });

  // The sidebar's "Saved 2:18:32 PM" was the only sign of an automatic one.
  it.each([
    [1, '89d36eb0c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f6', 'Auto-saved 1 file as 89d36eb'],
    [16, 'abcdef0123456789abcdef0123456789abcdef01', 'Auto-saved 16 files as abcdef0'],
  ])('an automatic one in the review pane: %i files', (files, hash, said) => {
    expect(autoSavedText(files, hash)).toBe(said);
  });

  // After a restart the header said "none yet" beside the auto-save the
  // last run left on the branch.
  it('before this run saves, the last auto-save the branch holds', () => {
    const now = Math.floor(Date.now() / 1000);
    const commits = [
      { message: 'checkpoint 12:00 by hand', timestamp: now },
      { message: 'checkpoint: auto-save 2026-12-17 11:55 (SQUASH ME)', timestamp: now - 60 },
      { message: 'checkpoint: auto-save 2026-12-17 11:50 (SQUASH ME)', timestamp: now - 360 },
    ];
    expect(lastAutoSave(commits)).toBe(now - 60);
    expect(lastAutoSave(commits.slice(0, 1))).toBeNull();
    expect(autoCheckpointText([], (s) => `t${s}`, now - 60)).toBe(`Last auto-save t${now - 60} · every 5 min`);
    expect(autoCheckpointText([{ timestamp: now, message: 'x' }], (s) => `t${s}`, now - 60)).toBe(`Auto-checkpoint t${now} · 1 this session`);
  });
});

// Add project with a missing folder said "is not a git repository" and
// offered git init, which then failed.
describe('what a typed path is', () => {
  it.each([
    [null, 'file'],
    ['Failed to read /x: Is a directory (os error 21)', 'folder'],
    ['Failed to read /home/u/code/nope: No such file or directory (os error 2)', 'missing'],
    ['Failed to read /etc/passwd/x: Not a directory (os error 20)', 'missing'],
    // The same errors in another language keep their number.
    ['Failed to read /x: Ist ein Verzeichnis (os error 21)', 'folder'],
    ['Failed to read /x/fifo: not a regular file', 'file'],
    ['Failed to read /x/big: the file is larger than 50 MB', 'file'],
    ['Failed to read /root/x: Permission denied (os error 13)', 'unreadable'],
  ] as const)('%s reads as %s', (error, kind) => {
    expect(pathKindOf(error)).toBe(kind);
  });
});

// Two terminal tabs both read "bash".
describe('terminal tabs', () => {
  it('are numbered and named by what runs, in the tab and in the close question', () => {
    expect([tabText(1, 'bash'), tabText(2, 'bash')]).toEqual(['1 · bash', '2 · bash']);
    expect(runLabel(1, 'sleep 600', 'clash')).toBe('sleep 600 in clash');
    expect(runLabel(2, 'bash', 'clash')).toBe('bash in clash (shell 2)');
  });
});

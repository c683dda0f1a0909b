import { describe, expect, it, vi } from 'vitest';
import { worktreeReadings } from '../src/lib/worktreeReadings';

describe('the readings views applied', () => {
  it('keeps the latest key of each worktree and tells its listeners', () => {
    const r = worktreeReadings();
    const heard = vi.fn();
    const stop = r.subscribe(heard);
    r.applied('/w/a', 'one', 1);
    r.applied('/w/b', 'other', 2);
    r.applied('/w/a', 'two', 3);
    stop();
    r.applied('/w/a', 'three', 4);
    expect(r.key('/w/a')).toBe('three');
    expect(r.key('/w/c')).toBeNull();
    expect(heard).toHaveBeenCalledTimes(3);
  });

  it('waits for a reading begun after the action, not one begun before it', async () => {
    vi.useFakeTimers();
    try {
      const r = worktreeReadings();
      let settled = false;
      void r.after('/w/a', 10).then(() => (settled = true));
      r.applied('/w/a', 'before the checkpoint', 9);
      r.applied('/w/b', 'another worktree', 11);
      await Promise.resolve();
      expect(settled).toBe(false);
      r.applied('/w/a', 'after it', 10);
      await Promise.resolve();
      expect(settled).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it('gives up waiting when no view reads the worktree', async () => {
    vi.useFakeTimers();
    try {
      const r = worktreeReadings();
      let settled = false;
      void r.after('/w/a', 10, 5000).then(() => (settled = true));
      await vi.advanceTimersByTimeAsync(4999);
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(settled).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});

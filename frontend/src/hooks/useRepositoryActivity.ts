import { useEffect, useRef } from 'react';
import { activity } from '../lib/ipc';
import { concerns } from '../lib/worktreeActivity';

// Calls `onChange` whenever the window may have changed one of `folders`
// (a git action, the end of an agent run or a program there, a line typed
// into a shell there), and whenever anything changes on disk in one of
// `follow` while the view is mounted.
export function useRepositoryActivity(folders: string[], onChange: () => unknown, follow: string[] = []) {
  const latest = useRef(onChange);
  latest.current = onChange;
  const key = folders.join('\n');
  useEffect(() => {
    const watched = key.split('\n').filter((f) => f !== '');
    return activity.subscribe((folder) => {
      if (watched.some((w) => concerns(folder, w))) void latest.current();
    });
  }, [key]);
  const followKey = follow.join('\n');
  useEffect(() => {
    const releases = followKey
      .split('\n')
      .filter((f) => f !== '')
      .map((f) => activity.follow(f));
    return () => releases.forEach((release) => release());
  }, [followKey]);
}

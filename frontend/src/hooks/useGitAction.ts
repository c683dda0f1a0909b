import { useCallback, useRef, useState } from 'react';
import type { Notice } from '../components/NoticeLine';
import { actThenRead, noticeAfter, type Told } from '../lib/gitAction';

// Runs one action; a text or notice answered is shown, a failure as
// `failed` with git's words as details.
export type Act = (run: () => Promise<Told>, failed: string) => Promise<void>;

// One git action at a time: `busy` while it runs and the view reads again
// after it (`after`, whatever it did), then its result as the notice.
export function useGitAction(after: () => Promise<unknown>) {
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const latest = useRef(after);
  latest.current = after;
  const act: Act = useCallback(async (run, failed) => {
    setBusy(true);
    // A notice belongs to the latest action.
    setNotice(null);
    try {
      const told = await actThenRead(run, failed, () => latest.current());
      setNotice((meanwhile) => noticeAfter(told, meanwhile));
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, notice, setNotice, act };
}

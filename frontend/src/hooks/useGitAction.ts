import { useCallback, useRef, useState } from 'react';
import type { Notice } from '../components/NoticeLine';

// Runs one action; a text or notice answered is shown, a failure as
// `failed` with git's words as details.
export type Act = (run: () => Promise<string | Notice | null>, failed: string) => Promise<void>;

// One git action at a time: `busy` while it runs, its result as the notice,
// and `after` (a reading of the view) once it has ended, whatever it did.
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
      const told = await run();
      if (told !== null) setNotice(typeof told === 'string' ? { ok: true, text: told } : told);
    } catch (e) {
      setNotice({ ok: false, text: failed, details: String(e) });
    } finally {
      setBusy(false);
      await latest.current();
    }
  }, []);
  return { busy, notice, setNotice, act };
}

import { useEffect, useRef } from 'react';
import type { Notice } from '../components/NoticeLine';

// A notice tells the state its action left. Once a reading shows another
// state (an agent's edit, a rebase ended elsewhere, a commit in a terminal)
// it no longer does, and goes. `state` is the view's reading as a key
// (`changesKey`), null while there is none.
export function useNoticeOfState(notice: Notice | null, setNotice: (n: null) => void, state: string | null) {
  const told = useRef<string | null>(null);
  useEffect(() => {
    told.current = notice ? state : null;
    // The state is recorded when a notice comes, not each time it changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [notice]);
  useEffect(() => {
    if (told.current !== null && state !== told.current) setNotice(null);
  }, [state, setNotice]);
}

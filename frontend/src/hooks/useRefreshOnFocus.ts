import { useEffect } from 'react';

// Runs `refresh` now and again whenever the window gets the focus back, so a
// page shows what changed while the user was elsewhere.
export function useRefreshOnFocus(refresh: () => unknown) {
  useEffect(() => {
    void refresh();
    const onFocus = () => void refresh();
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [refresh]);
}

import { useEffect, useRef, useState, type RefObject } from 'react';

// Whether the element is shown (not inside a hidden tab or workstream);
// `onShown` runs each time it comes into view, the first time included.
export function useWhenShown(ref: RefObject<Element>, onShown: () => unknown): boolean {
  const [shown, setShown] = useState(false);
  const latest = useRef(onShown);
  latest.current = onShown;
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    let was = false;
    const seen = new IntersectionObserver((entries) => {
      const now = entries[entries.length - 1].isIntersecting;
      if (now && !was) void latest.current();
      was = now;
      setShown(now);
    });
    seen.observe(el);
    return () => seen.disconnect();
  }, [ref]);
  return shown;
}

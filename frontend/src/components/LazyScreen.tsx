import { lazy, Suspense, useEffect, useState, type ComponentProps, type ComponentType } from 'react';

// Past this a screen still being fetched says so (well within 150 ms); a
// quicker one shows nothing in between.
export const LOADING_NOTICE_MS = 100;

function Loading() {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setShown(true), LOADING_NOTICE_MS);
    return () => clearTimeout(timer);
  }, []);
  return shown ? (
    <p className="notice" role="status" data-testid="screen-loading">
      Loading…
    </p>
  ) : null;
}

// A screen that the first one does not show comes in a chunk of its own,
// fetched when it is first drawn, so the page at start neither parses nor
// keeps its code (xterm.js above all). A chunk that does not arrive is told
// where the screen would be, never by taking the window down.
export function lazyScreen<C extends ComponentType<any>>(load: () => Promise<C>): ComponentType<ComponentProps<C>> {
  const Screen = lazy<ComponentType<ComponentProps<C>>>(() =>
    load().then(
      (component) => ({ default: component }),
      (error: unknown) => ({
        default: () => (
          <p className="notice error" role="alert">
            This screen could not be loaded: {String(error)}
          </p>
        ),
      }),
    ),
  );
  return function LazyScreen(props: ComponentProps<C>) {
    return (
      <Suspense fallback={<Loading />}>
        <Screen {...props} />
      </Suspense>
    );
  };
}

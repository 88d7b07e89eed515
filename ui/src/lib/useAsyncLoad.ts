import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';

export type Loaded<T> = { state: 'loading' } | { state: 'ready'; value: T } | { state: 'failed'; error: string };

// Runs `load` whenever `deps` change. Its outcome is handed on only while it is the latest run of
// a mounted component: an answer that comes after a newer run started, or after unmounting, is
// dropped, so a slow answer never overwrites a newer one.
export function useAsyncEffect<T>(
  load: () => Promise<T>,
  { ready, failed }: { ready: (value: T) => void; failed?: (error: unknown) => void },
  deps: ReadonlyArray<unknown>,
): void {
  useEffect(() => {
    let alive = true;
    load().then(
      (value) => {
        if (alive) ready(value);
      },
      failed &&
        ((error: unknown) => {
          if (alive) failed(error);
        }),
    );
    return () => {
      alive = false;
    };
  }, deps);
}

export interface LoadOptions<T> {
  // Show 'loading' again while each later run is on its way; otherwise the last outcome stays
  // on screen until the next one arrives.
  reset?: boolean;
  // Called with the latest run's answer just before it is shown.
  onReady?: (value: T) => void;
}

// What `load` answered, as a state to render: loading, the value, or the error's text.
export function useAsyncLoad<T>(load: () => Promise<T>, deps: ReadonlyArray<unknown>, options: LoadOptions<T> = {}): Loaded<T> {
  const [loaded, setLoaded] = useState<Loaded<T>>({ state: 'loading' });
  useAsyncEffect(
    () => {
      if (options.reset) setLoaded({ state: 'loading' });
      return load();
    },
    {
      ready: (value) => {
        options.onReady?.(value);
        setLoaded({ state: 'ready', value });
      },
      failed: (error) => setLoaded({ state: 'failed', error: errorText(error) }),
    },
    deps,
  );
  return loaded;
}

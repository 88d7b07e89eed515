import type { ComponentType, FunctionComponent } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { ErrorAlert } from './ErrorAlert';

export const PAGE_LOADING = '正在加载页面…';
export const PAGE_LOAD_FAILED = '页面加载失败：';

export type LazyComponent<P> = FunctionComponent<P> & { preload(): Promise<ComponentType<P>> };

// A part of the window whose code is fetched the first time it is shown, and kept from then on:
// what the first screen does not show stays out of the start's bundle. `load` is a dynamic
// import() of the module and the pick of its component, for example
//   lazyComponent(() => import('./settings/SettingsPage').then((m) => m.SettingsPage)).
// A failed fetch shows its error and is tried again the next time the part is shown.
export function lazyComponent<P extends object>(load: () => Promise<ComponentType<P>>): LazyComponent<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const preload = () =>
    (pending ??= load().then(
      (component) => (loaded = component),
      (error) => {
        pending = null;
        throw error;
      },
    ));

  function Lazy(props: P) {
    const [component, setComponent] = useState<ComponentType<P> | null>(() => loaded);
    const [error, setError] = useState<string | null>(null);
    useEffect(() => {
      if (component) return;
      let alive = true;
      preload().then(
        (c) => alive && setComponent(() => c),
        (e) => alive && setError(errorText(e)),
      );
      return () => {
        alive = false;
      };
    }, []);
    if (component) {
      const Component = component;
      return <Component {...props} />;
    }
    if (error !== null) {
      return (
        <ErrorAlert>
          {PAGE_LOAD_FAILED}
          {error}
        </ErrorAlert>
      );
    }
    return (
      <p class="muted page-loading" aria-busy="true">
        {PAGE_LOADING}
      </p>
    );
  }
  return Object.assign(Lazy, { preload });
}

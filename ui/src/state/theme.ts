import { useConfig } from './config';
import { createStore, useStore } from './store';

// The colours the window shows: the `theme` setting when it names one, else (also for a value
// this page does not know) the desktop's preference.

export type ColorScheme = 'light' | 'dark';

export function schemeOf(theme: string | undefined, systemDark: boolean): ColorScheme {
  if (theme === 'light' || theme === 'dark') return theme;
  return systemDark ? 'dark' : 'light';
}

const systemQuery = window.matchMedia('(prefers-color-scheme: dark)');
const systemDark = createStore(systemQuery.matches);
systemQuery.addEventListener('change', (e) => systemDark.set(e.matches));

export function useColorScheme(): ColorScheme {
  const theme = useConfig()?.settings?.theme;
  return schemeOf(theme, useStore(systemDark));
}

// styles.css keys its colours on this attribute.
export function applyColorScheme(scheme: ColorScheme): void {
  document.documentElement.dataset.theme = scheme;
}

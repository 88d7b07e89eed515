import { useEffect, useRef, useState } from 'preact/hooks';
import type { Store } from '../state/store';

// What the page keeps across a reload of itself (sessionStorage lives as long as the window, not
// past a new start): its tabs, drafts and half-filled forms. Unreadable or missing storage keeps
// nothing and breaks nothing.

export function readKept<T>(key: string, valid: (value: unknown) => value is T): T | undefined {
  try {
    const text = sessionStorage.getItem(key);
    if (text === null) return undefined;
    const value: unknown = JSON.parse(text);
    return valid(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

export function forgetKept(key: string): void {
  try {
    sessionStorage.removeItem(key);
  } catch {
    // Nothing kept, nothing to forget.
  }
}

export function writeKept(key: string, value: unknown): void {
  try {
    sessionStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Full or refused: a reload then starts this part afresh.
  }
}

// The store starts from what the previous page kept and keeps each replacement.
export function keepStore<T>(store: Store<T>, key: string, valid: (value: unknown) => value is T): void {
  const kept = readKept(key, valid);
  if (kept !== undefined) store.set(kept);
  store.subscribe((value) => writeKept(key, value));
}

// useState for a form field that a reload must not empty.
export function useKeptState<T>(key: string, initial: T, valid: (value: unknown) => value is T): [T, (value: T) => void] {
  const [value, setValue] = useState<T>(() => readKept(key, valid) ?? initial);
  useEffect(() => writeKept(key, value), [key, value]);
  return [value, setValue];
}

// For an editor whose edits the user drops by leaving it: what it kept goes with it, so that only a
// reload of the page (which unmounts nothing) finds it again.
export function useForgetOnUnmount(key: string): void {
  useEffect(() => () => forgetKept(key), [key]);
}

// An edit of something loaded (a file, a list of rules): given back at the first load after a
// reload only while what it was made from is still what loads, so that a file changed meanwhile is
// never replaced by an older edit. Kept while it differs from its base, forgotten once it does not
// or once the editor is left.
export function useKeptEdit<T>(key: string, base: T | null, value: T | null, same: (a: T, b: T) => boolean) {
  const first = useRef(true);
  useForgetOnUnmount(key);
  useEffect(() => {
    if (base === null || value === null) return;
    if (same(base, value)) forgetKept(key);
    else writeKept(key, { base, value });
  }, [key, base, value]);
  // What the editor starts from once `loaded` arrives.
  return (loaded: T): T => {
    if (!first.current) return loaded;
    first.current = false;
    const kept = readKept(key, (v): v is { base: T; value: T } => isRecord(v) && 'base' in v && 'value' in v);
    return kept && same(kept.base, loaded) ? kept.value : loaded;
  };
}

export const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
export const isStringArray = (v: unknown): v is string[] => Array.isArray(v) && v.every((s) => typeof s === 'string');
export const isStringMatrix = (v: unknown): v is string[][] => Array.isArray(v) && v.every(isStringArray);
export const isString = (v: unknown): v is string => typeof v === 'string';
export const isBoolean = (v: unknown): v is boolean => typeof v === 'boolean';

import { useEffect, useState } from 'preact/hooks';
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

export const isString = (v: unknown): v is string => typeof v === 'string';
export const isBoolean = (v: unknown): v is boolean => typeof v === 'boolean';

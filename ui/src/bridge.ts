// The front end's only way to the backend: `invoke` a named command, `listen` to a named event.
// The window layer injects window.__QUELT_IPC__ into the app's own page; tests inject their own.
import type { EventName, EventPayloads } from './events';

export type Unlisten = () => void;

interface NativeBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
}

declare global {
  interface Window {
    __QUELT_IPC__?: NativeBridge;
  }
}

export const NO_BRIDGE = '桥接不可用';

function bridge(): NativeBridge | undefined {
  return window.__QUELT_IPC__;
}

// Resolves with the command's result; rejects with its error message (a string).
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown> | Uint8Array): Promise<T> {
  const native = bridge();
  if (!native) return Promise.reject(NO_BRIDGE);
  return native.invoke(cmd, args) as Promise<T>;
}

// The payload's type follows from the event's name (ui/src/events.ts).
export function listen<E extends EventName>(event: E, handler: (payload: EventPayloads[E]) => void): Unlisten {
  const native = bridge();
  if (!native) return () => {};
  return native.listen(event, handler as (payload: unknown) => void);
}

// The platform's file and folder picker, answered by the window layer itself, not by a command.
// Resolves with the chosen path, or null when the user cancelled.
export type DialogOptions = {
  directory?: boolean;
  title?: string;
  defaultPath?: string;
};

export function openDialog(options: DialogOptions): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|open', options);
}

// Error texts reach the page as strings; anything else is shown as best we can.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

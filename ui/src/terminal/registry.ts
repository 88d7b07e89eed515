// What other parts of the window may know of a running terminal: its current generation and the
// text of its visible screen, read from the terminal's own buffer (whatever renderer draws it).

type GenListener = (tabId: string, ptyGen: number) => void;

const screens = new Map<string, () => string[]>();
const gens = new Map<string, number>();
const genListeners = new Set<GenListener>();
// Tabs whose process has exited or never started: closing one of them ends nothing.
const ended = new Set<string>();

export function registerScreen(tabId: string, read: () => string[]): () => void {
  screens.set(tabId, read);
  return () => {
    if (screens.get(tabId) === read) screens.delete(tabId);
  };
}

// The rows on screen now, top to bottom; [] for a tab without a terminal.
export function terminalScreen(tabId: string): string[] {
  return screens.get(tabId)?.() ?? [];
}

export function noteTerminalGen(tabId: string, ptyGen: number): void {
  gens.set(tabId, ptyGen);
  for (const listener of genListeners) listener(tabId, ptyGen);
}

// Calls back with every generation already known and with each new one.
export function followTerminalGens(listener: GenListener): () => void {
  genListeners.add(listener);
  for (const [tab, gen] of gens) listener(tab, gen);
  return () => {
    genListeners.delete(listener);
  };
}

export function noteTerminalEnded(tabId: string): void {
  ended.add(tabId);
}

export function terminalEnded(tabId: string): boolean {
  return ended.has(tabId);
}

export function forgetTerminal(tabId: string): void {
  gens.delete(tabId);
  screens.delete(tabId);
  ended.delete(tabId);
}

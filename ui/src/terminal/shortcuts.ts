// A key combination as the settings write it ("Enter", "Mod+Enter", "Shift+Alt+K"): "Mod" is
// Command on macOS and Ctrl elsewhere. Every named modifier must be held and no other.
const IS_MAC = typeof navigator !== 'undefined' && /Mac/.test(navigator.platform);

export function matchesShortcut(e: KeyboardEvent, shortcut: string): boolean {
  const parts = shortcut
    .split('+')
    .map((p) => p.trim().toLowerCase())
    .filter((p) => p !== '');
  const key = parts.pop();
  if (!key) return false;
  const want = { ctrl: false, meta: false, shift: false, alt: false };
  for (const p of parts) {
    if (p === 'mod') want[IS_MAC ? 'meta' : 'ctrl'] = true;
    else if (p === 'ctrl' || p === 'control') want.ctrl = true;
    else if (p === 'cmd' || p === 'command' || p === 'meta') want.meta = true;
    else if (p === 'shift') want.shift = true;
    else if (p === 'alt' || p === 'option') want.alt = true;
    else return false;
  }
  return (
    e.key.toLowerCase() === key &&
    e.ctrlKey === want.ctrl &&
    e.metaKey === want.meta &&
    e.shiftKey === want.shift &&
    e.altKey === want.alt
  );
}

// How the draft box names a shortcut in its hints.
export function shortcutLabel(shortcut: string): string {
  return shortcut.replace(/\bMod\b/g, IS_MAC ? 'Cmd' : 'Ctrl');
}

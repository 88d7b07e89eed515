import { focusDraft } from './drafts';
import { focusTerminal } from './tabs';

// The keyboard's way out of a terminal, which takes Tab and nearly every other key itself: F6 moves
// on to the next region of the project's page (terminal, its draft box, the side panel), Shift+F6
// or Ctrl+Shift+Tab back. Handled before the terminal sees the key, so the agent never gets it.
export const FOCUS_CYCLE_HINT = 'F6 / Shift+F6：在终端、草稿框与侧栏之间切换焦点';

type Region = 'terminal' | 'draft' | 'sidebar';
const ORDER: Region[] = ['terminal', 'draft', 'sidebar'];

function regionOf(el: Element | null): Region | null {
  if (!el) return null;
  if (el.closest('.terminal-host')) return 'terminal';
  if (el.closest('.draft-box')) return 'draft';
  if (el.closest('.sidebar')) return 'sidebar';
  return null;
}

function focusSidebar(): void {
  const sidebar = document.querySelector('.sidebar');
  const target =
    sidebar?.querySelector<HTMLElement>('button[aria-current="true"], button[aria-current="page"]') ??
    sidebar?.querySelector<HTMLElement>('button:not([disabled])');
  target?.focus();
}

// Listens while the project's page shows `activeTab`; returns the undo.
export function installFocusCycle(activeTab: string | undefined): () => void {
  const onKey = (e: KeyboardEvent) => {
    const back = (e.key === 'F6' && e.shiftKey) || (e.key === 'Tab' && e.ctrlKey && e.shiftKey);
    if (!(e.key === 'F6' && !e.ctrlKey && !e.altKey) && !back) return;
    e.preventDefault();
    e.stopPropagation();
    const regions = activeTab ? ORDER : (['sidebar'] as Region[]);
    const at = regions.indexOf(regionOf(document.activeElement) ?? (back ? 'terminal' : 'sidebar'));
    const next = regions[(at + (back ? regions.length - 1 : 1) + regions.length) % regions.length];
    if (next === 'terminal' && activeTab) focusTerminal(activeTab);
    else if (next === 'draft' && activeTab) focusDraft(activeTab);
    else focusSidebar();
  };
  window.addEventListener('keydown', onKey, true);
  return () => window.removeEventListener('keydown', onKey, true);
}

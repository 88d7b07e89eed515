// The preview window's commands, and the addresses the main window offers for it.
import { invoke } from '../bridge';
import type { Config } from '../state/config';

export interface PreviewTarget {
  tabId: string;
  tabTitle: string;
  projectPath: string;
}

export interface PreviewStatus {
  open: boolean;
  url: string;
  pickerOn: boolean;
  target: PreviewTarget | null;
  cdpOk: boolean;
  // No DevTools session on this platform: the page engine's own snapshot and console stand in.
  cdpAbsent?: boolean;
}

export const previewOpen = (target: PreviewTarget, url: string | null) =>
  invoke<null>('preview_open', { ...target, url });
export const previewGetState = () => invoke<PreviewStatus>('preview_get_state');
export const previewNavigate = (url: string) => invoke<null>('preview_navigate', { url });
export const previewHistory = (action: 'back' | 'forward' | 'reload') => invoke<null>('preview_history', { action });
export const previewSetPicker = (on: boolean) => invoke<null>('preview_set_picker', { on });

// The address last previewed for the project, without trailing slashes; '' when there is none.
export function rememberedAddress(config: Config | null, projectPath: string): string {
  const urls = config?.previewUrls;
  if (!urls || typeof urls !== 'object') return '';
  const url = (urls as Record<string, unknown>)[projectPath];
  return typeof url === 'string' ? url.replace(/\/+$/, '') : '';
}

const LOCAL = /\bhttps?:\/\/(?:localhost|127\.0\.0\.1|0\.0\.0\.0|\[::1\])(?::\d{1,5})?(?:\/[^\s'"<>`]*)?/g;

// The local addresses on a terminal's screen, first seen first, each once; punctuation that ends
// a sentence is not part of one.
export function localAddresses(lines: string[]): string[] {
  const found: string[] = [];
  for (const line of lines) {
    for (const match of line.matchAll(LOCAL)) {
      const url = match[0].replace(/[.,;:!?)\]}>，。；：！？）]+$/u, '');
      if (!found.includes(url)) found.push(url);
    }
  }
  return found;
}

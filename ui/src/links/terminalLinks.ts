import type { IBufferLine, ILink, Terminal } from '@xterm/xterm';
import { errorText } from '../bridge';
import { showPage } from '../state/page';
import { selectProject } from '../state/project';
import { focusTerminal, terminalTabs } from '../terminal/tabs';
import { openExternal, openTerminalLink } from './api';
import { findLinks, type FoundLink } from './find';
import { showLinkError, showLinkPreview } from './LinkView';

// What a click on a link needs to know of its terminal at that moment.
export interface LinkContext {
  projectPath: string;
  root: string;
  sessionId: string;
}

// The line's text with, for each code unit, the first and last cell it is drawn in (wide
// characters take two cells, so text offsets and columns differ).
function cellsOf(line: IBufferLine, cols: number): { text: string; first: number[]; last: number[] } {
  let text = '';
  const first: number[] = [];
  const last: number[] = [];
  for (let x = 0; x < cols; x++) {
    const cell = line.getCell(x);
    if (!cell) break;
    const width = cell.getWidth();
    if (width === 0) continue;
    const chars = cell.getChars() || ' ';
    for (let i = 0; i < chars.length; i++) {
      first.push(x);
      last.push(x + width - 1);
    }
    text += chars;
  }
  return { text, first, last };
}

async function follow(found: FoundLink, context: LinkContext, tabId: string): Promise<void> {
  try {
    if (found.kind === 'web') {
      await openExternal(found.text);
      return;
    }
    const preview = await openTerminalLink(context.projectPath, context.root, context.sessionId, found.text);
    if (preview) showLinkPreview(preview, tabId);
  } catch (error) {
    showLinkError(errorText(error), tabId);
  }
}

const pasters = new Map<string, (text: string) => void>();

// Our own link provider on the terminal (paths with an optional #L range, file: URLs, web
// links), and the terminal as a target for pasted references. Returns the undo.
export function attachTerminalLinks(term: Terminal, tabId: string, context: () => LinkContext): () => void {
  const provider = term.registerLinkProvider({
    provideLinks(y, callback) {
      const line = term.buffer.active.getLine(y - 1);
      if (!line) return callback(undefined);
      const { text, first, last } = cellsOf(line, term.cols);
      const links: ILink[] = findLinks(text).map((found) => ({
        range: { start: { x: first[found.start] + 1, y }, end: { x: last[found.end - 1] + 1, y } },
        text: found.text,
        decorations: { pointerCursor: true, underline: true },
        activate: (event: MouseEvent) => {
          if (event.button === 0) void follow(found, context(), tabId);
        },
      }));
      callback(links.length > 0 ? links : undefined);
    },
  });
  const paste = (text: string) => term.paste(text);
  pasters.set(tabId, paste);
  return () => {
    provider.dispose();
    if (pasters.get(tabId) === paste) pasters.delete(tabId);
  };
}

export const NO_TERMINAL = '该项目没有打开的终端，请先新建一个终端';

// Pastes `text` into the project's shown terminal (else its newest), never with a line break, and
// brings that terminal forward with the keyboard in it.
export function pasteIntoProjectTerminal(projectPath: string, text: string): void {
  const tabs = terminalTabs.get();
  const ids = [tabs.active[projectPath], ...tabs.open.filter((t) => t.projectPath === projectPath).map((t) => t.id).reverse()];
  const tabId = ids.find((id) => id !== undefined && pasters.has(id));
  if (tabId === undefined) throw NO_TERMINAL;
  pasters.get(tabId)!(text.replace(/[\r\n]+/g, ' '));
  selectProject(projectPath);
  showPage('project');
  terminalTabs.set({ ...terminalTabs.get(), active: { ...terminalTabs.get().active, [projectPath]: tabId } });
  focusTerminal(tabId);
}

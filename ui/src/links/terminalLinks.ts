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

// A logical line's text, from its first row through the rows it wrapped onto, with, for each code
// unit, the first and last cell it is drawn in (wide characters take two cells, so text offsets
// and columns differ). Cells are 1-based, as link ranges are.
interface Cell {
  x: number;
  y: number;
}

function logicalLineAt(term: Terminal, y: number): { text: string; first: Cell[]; last: Cell[] } {
  const buffer = term.buffer.active;
  let top = y - 1;
  while (top > 0 && buffer.getLine(top)?.isWrapped) top--;
  let text = '';
  const first: Cell[] = [];
  const last: Cell[] = [];
  for (let row = top; row < buffer.length; row++) {
    const line: IBufferLine | undefined = buffer.getLine(row);
    if (!line || (row > top && !line.isWrapped)) break;
    for (let x = 0; x < term.cols; x++) {
      const cell = line.getCell(x);
      if (!cell) break;
      const width = cell.getWidth();
      if (width === 0) continue;
      const chars = cell.getChars() || ' ';
      for (let i = 0; i < chars.length; i++) {
        first.push({ x: x + 1, y: row + 1 });
        last.push({ x: x + width, y: row + 1 });
      }
      text += chars;
    }
  }
  return { text, first, last };
}

async function follow(found: FoundLink, context: LinkContext, tabId: string): Promise<void> {
  try {
    if (found.kind === 'web') {
      await openExternal(found.text);
      return;
    }
    const preview = await openTerminalLink(context.projectPath, context.root, context.sessionId, found.target);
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
      if (!term.buffer.active.getLine(y - 1)) return callback(undefined);
      // A path the terminal wrapped onto the next row is one link over both rows.
      const { text, first, last } = logicalLineAt(term, y);
      const links: ILink[] = findLinks(text)
        .map((found) => ({ found, start: first[found.start], end: last[found.end - 1] }))
        .filter(({ start, end }) => start.y <= y && end.y >= y)
        .map(({ found, start, end }) => ({
          range: { start, end },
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

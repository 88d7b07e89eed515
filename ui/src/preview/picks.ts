import { listen, type Unlisten } from '../bridge';
import { DESIGN_PICKED, type DesignPicked } from '../events';
import { selectProject } from '../state/project';
import { showPage } from '../state/page';
import { createStore } from '../state/store';
import { appendToDraft, focusDraft } from '../terminal/drafts';
import { showTab, terminalTabs, type TerminalTab } from '../terminal/tabs';

// The element picked last in the preview, waiting in the main window for the user's request; a
// pick for a tab that is not open here (or for none) is not shown.
export const currentPick = createStore<DesignPicked | null>(null);

export function pickTab(pick: DesignPicked): TerminalTab | undefined {
  return terminalTabs.get().open.find((t) => t.id === pick.targetTabId);
}

// The tab the pick is for comes into view, so the dialog stands over the terminal it will reach.
function showPickTab(tab: TerminalTab): void {
  selectProject(tab.projectPath);
  showPage('project');
  showTab(tab, false);
}

export function followPicks(): Unlisten {
  return listen(DESIGN_PICKED, (pick) => {
    const tab = pickTab(pick);
    if (!tab) return;
    showPickTab(tab);
    currentPick.set(pick);
  });
}

// What the agent reads: the user's request, then the element, the screenshot named by its path.
export function pickPrompt(pick: DesignPicked, request: string): string {
  const lines = [request.trim(), '', `页面元素（${pick.url}）：`, `- 选择器：${pick.selector}`, `- 标签：<${pick.tag}>`];
  if (pick.text) lines.push(`- 文本：${pick.text}`);
  if (pick.styles) lines.push(`- 样式：${pick.styles}`);
  const [x, y, w, h] = pick.rect;
  lines.push(`- 位置：x ${x}, y ${y}, 宽 ${w}, 高 ${h}`);
  if (pick.screenshotPath) lines.push(`- 截图文件：${pick.screenshotPath}（请读取此图片）`);
  if (pick.html) lines.push('- HTML：', pick.html);
  return lines.join('\n');
}

// The prompt goes into the tab's draft box for the user to check and send; the tab is shown.
export function sendPick(pick: DesignPicked, request: string): void {
  const tab = pickTab(pick);
  if (!tab) return;
  appendToDraft(tab.id, pickPrompt(pick, request));
  showPickTab(tab);
  focusDraft(tab.id);
  currentPick.set(null);
}

import { configStore } from '../state/config';
import { showPage } from '../state/page';
import { currentProject, selectProject } from '../state/project';
import { setDraft } from '../terminal/drafts';
import { newTabId, openAccountLoginTab, openTab, restartTabWithSession } from '../terminal/tabs';
import { handoffNewSession, prepareLogin, prepareResume, type SwitchRecord, type SwitchSnapshot } from './api';
import { offerSnapshot } from './snapshot';

// What the switch's actions do to the terminal tabs, after the backend agreed.

const NO_PROJECT = '请先在左侧选择一个项目，换登终端将在其中打开';

function projectFor(record: SwitchRecord): string {
  const project = record.source?.projectPath ?? currentProject.get() ?? configStore.get()?.projects[0]?.path;
  if (!project) throw new Error(NO_PROJECT);
  return project;
}

function showProject(project: string): void {
  selectProject(project);
  showPage('project');
}

// The login terminal: a new tab the backend bound, or the one already running, shown.
export async function openLoginTerminal(record: SwitchRecord): Promise<void> {
  const project = projectFor(record);
  const reply = await prepareLogin(newTabId());
  offerSnapshot(reply.snapshot);
  openAccountLoginTab(project, reply.tabId);
  showProject(project);
}

// The source session started again in its own tab with its continuation.
export async function resumeSourceSession(): Promise<SwitchSnapshot> {
  const snapshot = await prepareResume();
  offerSnapshot(snapshot);
  const active = snapshot.active;
  const source = active?.source;
  if (active?.stage === 'resuming' && source) {
    restartTabWithSession(source.projectPath, source.tabId, source.sessionId, source.args);
    showProject(source.projectPath);
  }
  return snapshot;
}

// A new agy tab in the source's project with the summary waiting in its draft box.
export async function handOffToNewSession(): Promise<void> {
  const reply = await handoffNewSession();
  offerSnapshot(reply.snapshot);
  const project = reply.snapshot.active?.source?.projectPath ?? currentProject.get();
  if (!project) return;
  const tab = openTab(project, 'agy');
  setDraft(tab.id, reply.summary);
  showProject(project);
}

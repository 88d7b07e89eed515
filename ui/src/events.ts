// The events the backend sends, with their payloads: the mirror of src/ipc/event_table.hpp. The
// C++ tests read this file and hold its names and each payload's keys (in order) to that table.
// Keep one `export const` per name, one interface per object payload with its keys one to a line,
// and `EventPayloads` mapping each name to its payload.
export const PTY_DATA = 'pty-data';
export const PTY_EXIT = 'pty-exit';
export const SESSION_STATUS = 'session-status';
export const ACCOUNT_SWITCH_STATE = 'account-switch-state';
export const MOBILE_INBOUND = 'mobile-inbound';
export const ENGINEERING_STATE = 'engineering-state';
export const DELIVERY_CHANGED = 'delivery-changed';
export const DELIVERY_PROPOSAL = 'delivery-proposal';
export const SCHEDULER_CHANGED = 'scheduler-changed';
export const FS_CHANGED = 'fs-changed';
export const OPEN_PROJECT = 'open-project';
export const APP_QUITTING = 'app-quitting';
export const IMAGEN_TASK = 'imagen-task';
export const PREVIEW_UI_REFRESH = 'preview-ui-refresh';
export const DESIGN_PICKED = 'design-picked';
export const IMAGEN_SETTINGS_UPDATED = 'imagen:settings-updated';

// A terminal's output, base64, of one incarnation (`ptyGen`) of a tab.
export interface PtyData {
  tabId: string;
  data: string;
  ptyGen: number;
}

export interface PtyExit {
  tabId: string;
  exitCode: number;
  ptyGen: number;
}

// A session's open single-choice question.
export interface Decision {
  id: string;
  question: string;
  options: string[];
  tabId: string;
  ptyGen: number;
}

export interface Subagent {
  id: string;
  agentType: string;
  description: string;
}

export interface SessionStatus {
  event: string;
  tabId: string;
  sessionId: string;
  cwd: string;
  state: string;
  waitingKind: string;
  decision: Decision | null;
  subagents: Subagent[];
  bgTasks: number;
  interrupted: boolean;
  message: string;
  summary: string;
  model: string;
  effort: string;
  contextPct: number | null;
  thinking: boolean;
  title: string;
  ptyGen: number;
  email: string;
}

// The account switch's state; the "agy 账号" page and the prompt queues read it as accounts/api's SwitchSnapshot.
export interface AccountSwitchState {
  revision: number;
  hostAccount: unknown;
  active: unknown;
  pausedTabIds: string[];
  recoveries: unknown[];
}

export interface MobileInbound {
  kind: string;
  tabId: string;
}

export interface EngineeringState {
  tabId: string;
  snapshot: EngineeringSnapshot | null;
}

// How an engineering batch was begun.
export type BeginMode = 'ENG' | 'LITE';

export interface CheckOutcome {
  status: string;
  detail: string;
  findings: Finding[];
  revision: string | null;
}

export interface EngineeringSnapshot {
  tabId: string;
  root: string;
  conversation: string;
  hookSeen: boolean;
  coverage: string;
  batchId: string | null;
  mode: '' | 'ENG' | 'LITE' | 'VERIFY';
  approvalMode: BeginMode | null;
  approved: boolean;
  writeDenied: boolean;
  scope: string[];
  notice: string;
  verification: CheckOutcome;
  review: CheckOutcome;
  running: boolean;
}

export interface Finding {
  severity: 'blocking' | 'advisory';
  title: string;
  explanation: string;
  path: string;
  line: number;
  quote: string;
}

// A task or a group changed; `id` is a task id or "group:<id>", "groups" for all of them.
export interface DeliveryChanged {
  id: string;
  projectPath: string;
  stage: string;
}

export interface ProposalNotice {
  projectPath: string;
  proposalId: string;
}

export interface OpenProject {
  path: string;
  isNew: boolean;
}

export interface ImagenImage {
  path: string;
  mime: string;
  revisedPrompt: string;
  width: number;
  height: number;
  bytes: number;
  deleted: boolean;
}

export interface ImagenRefImage {
  id: string;
  name: string;
  path: string;
  url: string;
  mime: string;
  width: number;
  height: number;
}

// An image task changed: the whole task (`ownerId` only when it has one).
export interface ImagenTask {
  id: string;
  prompt: string;
  model: string;
  size: string;
  quality: string;
  n: number;
  status: string;
  images: ImagenImage[];
  error: string;
  source: string;
  createdAt: number;
  finishedAt: number;
  resolvedSize: string;
  sizeAdjusted: boolean;
  resultUrls: string[];
  refImages: ImagenRefImage[];
  styleName: string;
  conversationId: string;
  ownerId?: string;
}

// An element picked in the preview, for the dialog of its target tab; `rect` is x, y, w, h.
export interface DesignPicked {
  id: string;
  targetTabId: string;
  url: string;
  selector: string;
  tag: string;
  text: string;
  html: string;
  styles: string;
  rect: number[];
  screenshot: string;
  screenshotPath: string;
  screenshotError: string;
}

export interface ImagenProfileView {
  id: string;
  name: string;
  baseUrl: string;
  apiKey: string;
  hasApiKey: boolean;
  apiKeyMask: string;
  model: string;
  mode: string;
  proxyUrl: string;
  extraBody: string;
}

export interface ImagenStylePresetView {
  id: string;
  name: string;
  category: string;
  promptFragment: string;
  enabled: boolean;
}

// The image settings changed: their view, every key masked.
export interface ImagenSettingsView {
  baseUrl: string;
  apiKey: string;
  hasApiKey: boolean;
  apiKeyMask: string;
  model: string;
  size: string;
  quality: string;
  defaultN: number;
  mode: string;
  proxyUrl: string;
  extraBody: string;
  activeProfileId: string;
  profiles: ImagenProfileView[];
  mcpEnabled: boolean;
  port: number;
  token: string; // always empty: the service's token stays in the backend
  hasToken: boolean;
  tokenMask: string;
  stylePresets: ImagenStylePresetView[];
}

export interface EventPayloads {
  [PTY_DATA]: PtyData;
  [PTY_EXIT]: PtyExit;
  [SESSION_STATUS]: SessionStatus;
  [ACCOUNT_SWITCH_STATE]: AccountSwitchState;
  [MOBILE_INBOUND]: MobileInbound;
  [ENGINEERING_STATE]: EngineeringState;
  [DELIVERY_CHANGED]: DeliveryChanged;
  [DELIVERY_PROPOSAL]: ProposalNotice;
  // Stored scheduled tasks or runs changed; the page lists them again.
  [SCHEDULER_CHANGED]: null;
  [FS_CHANGED]: null;
  [OPEN_PROJECT]: OpenProject;
  // The quit attempt's number; the page answers `quit_ready` with it.
  [APP_QUITTING]: number;
  [IMAGEN_TASK]: ImagenTask;
  // The preview changed; its toolbar reads `preview_get_state` again.
  [PREVIEW_UI_REFRESH]: null;
  [DESIGN_PICKED]: DesignPicked;
  [IMAGEN_SETTINGS_UPDATED]: ImagenSettingsView;
}

export type EventName = keyof EventPayloads;

// The frames between the phone and the desktop, one table each way: `PhoneMessages` mirrors the
// message table of src/mobile/client_msg.cpp (names, fields in order, `?:` for a defaulted field,
// `?: T | null` for an optional one), `DesktopFrames` the frames the desktop builds
// (src/mobile/frames.hpp and the terminal's `data` frame), `?:` for a key some frames leave out.
// The C++ tests read this file and hold both tables to the backend's. Keep one interface per shape
// with its keys one to a line. What only the relay says or hears is in `RelayFrames` and
// `RelayMessages`, which the desktop never sees.
import type { MobileQueueItem, MobileSessionMeta } from '../../src/mobile/api';
import type { EngineeringState, HistoryRow, QuotaTier } from './logic';

// ---- Records inside the desktop's frames ----------------------------------------------------

export interface Project {
  path: string;
  name: string;
}

export interface FsEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  mtimeMs: number;
}

export interface Quota {
  status: string;
  message?: string | null;
  tiers: QuotaTier[];
}

export interface ModelRow {
  id: string;
  displayName: string;
  group: string;
}

export interface SessionEntry {
  id: string;
  title: string;
}

export interface DiffLine {
  kind: string; // "add", "del" or "context"
  content: string;
  oldLine: number | null;
  newLine: number | null;
}

export interface DiffHunk {
  header: string;
  lines: DiffLine[];
}

export interface DiffFile {
  path: string;
  oldPath: string | null;
  added: number;
  deleted: number;
  isNew: boolean;
  isDeleted: boolean;
  isBinary: boolean;
  truncated: boolean;
  hunks: DiffHunk[];
}

export interface GitDiffResult {
  isGitRepo: boolean;
  noHead: boolean;
  files: DiffFile[];
  error: string;
}

export interface TunnelMapping {
  id: string;
  subdomain: string;
  localPort: number;
  enabled: boolean;
  active: boolean;
  conflict: boolean;
  url: string;
}

export interface RemoteWindow {
  hwnd: number;
  title: string;
  minimized: boolean;
}

// ---- Desktop → phone ------------------------------------------------------------------------

export interface NoFields {
}

export interface OkFrame {
  what: string;
}

export interface MessageFrame {
  message: string;
}

export interface SessionsFrame {
  projects: Project[];
  tabs: MobileSessionMeta[];
  engineering: Record<string, EngineeringState>;
  fsEnabled: boolean;
}

export interface QueuesFrame {
  queues: Record<string, MobileQueueItem[]>;
}

export interface EngineeringFrame {
  engineering: Record<string, EngineeringState>;
}

export interface SessionListFrame {
  projectPath: string;
  sessions: SessionEntry[];
}

export interface DirListFrame {
  path: string;
  entries: FsEntry[];
}

export interface PathMessageFrame {
  path: string;
  message: string;
}

export interface RootsFrame {
  entries: FsEntry[];
}

export interface SearchResultsFrame {
  root: string;
  query: string;
  entries: FsEntry[];
  error?: string;
}

export interface ProjectAddedFrame {
  path: string;
  name: string;
  added: boolean;
}

export interface FsOkFrame {
  op: string;
  path: string;
}

export interface FsErrorFrame {
  op: string;
  message: string;
}

export interface FsTextFrame {
  path: string;
  content: string;
  mtimeMs: number;
}

export interface FsSavedFrame {
  path: string;
  mtimeMs: number;
}

export interface PathFrame {
  path: string;
}

export interface HistoryFrame {
  reqId: string;
  messages: HistoryRow[];
}

// Either the text or the error.
export interface OptimizeResultFrame {
  reqId: string;
  text?: string;
  error?: string;
}

export interface FileContentFrame {
  path: string;
  kind: string; // "text", "markdown", "image", "binary", "toolarge"
  content: string;
  mime: string;
  mtimeMs: number;
  size: number;
}

export interface DlStartFrame {
  reqId: string;
  path: string;
  size: number;
}

// `data`: Base64.
export interface DlChunkFrame {
  reqId: string;
  path: string;
  data: string;
}

export interface DlEndFrame {
  reqId: string;
  path: string;
}

export interface DlErrorFrame {
  reqId: string;
  path: string;
  message: string;
}

export interface ImageOkFrame {
  tabId: string;
  path: string;
}

export interface GitDiffFrame {
  reqId: string;
  tabId: string;
  projectPath: string;
  result: GitDiffResult;
}

export interface TunnelStatusFrame {
  enabled: boolean;
  relayEnabled: boolean;
  online: boolean;
  secretSet: boolean;
  baseDomain: string;
  entries: TunnelMapping[];
}

export interface RemoteWindowsFrame {
  windows: RemoteWindow[];
}

export interface RemoteMetaFrame {
  hwnd: number;
  title: string;
  caps: { videoChannel: boolean };
}

export interface ModelsFrame {
  mode: string;
  models: ModelRow[];
  error?: string;
}

export interface QuotaFrame {
  quota: Quota;
}

// `data`: the terminal's output, Base64 in a `data` frame, text in a `snapshot`.
export interface TabDataFrame {
  tabId: string;
  data: string;
}

export interface DesktopFrames {
  ok: OkFrame;
  error: MessageFrame;
  pong: NoFields;
  sessions: SessionsFrame;
  queues: QueuesFrame;
  engineering: EngineeringFrame;
  sessionList: SessionListFrame;
  dirList: DirListFrame;
  dirError: PathMessageFrame;
  roots: RootsFrame;
  searchResults: SearchResultsFrame;
  projectAdded: ProjectAddedFrame;
  fsOk: FsOkFrame;
  fsError: FsErrorFrame;
  fsText: FsTextFrame;
  fsSaved: FsSavedFrame;
  fsConflict: PathFrame;
  fsChanged: PathFrame;
  history: HistoryFrame;
  optimizeResult: OptimizeResultFrame;
  fileContent: FileContentFrame;
  fileError: PathMessageFrame;
  dlStart: DlStartFrame;
  dlChunk: DlChunkFrame;
  dlEnd: DlEndFrame;
  dlError: DlErrorFrame;
  imageOk: ImageOkFrame;
  gitDiff: GitDiffFrame;
  tunnelStatus: TunnelStatusFrame;
  tunnelError: MessageFrame;
  remoteWindows: RemoteWindowsFrame;
  remoteError: MessageFrame;
  remoteMeta: RemoteMetaFrame;
  models: ModelsFrame;
  quota: QuotaFrame;
  snapshot: TabDataFrame;
  data: TabDataFrame;
}

// ---- Phone → desktop ------------------------------------------------------------------------

export interface HelloMsg {
  token: string;
  kind?: string | null;
  link?: string | null;
}

export interface ProjectPathMsg {
  projectPath: string;
}

export interface PathMsg {
  path: string;
}

export interface SearchFilesMsg {
  root: string;
  query: string;
}

export interface FsCreateMsg {
  path: string;
  isDir: boolean;
}

export interface FsRenameMsg {
  path: string;
  newName: string;
}

export interface SrcDestMsg {
  src: string;
  destDir: string;
}

export interface FsZipMsg {
  paths: string[];
  dest: string;
}

export interface FsUnzipMsg {
  path: string;
  destDir: string;
}

export interface FsWriteTextMsg {
  path: string;
  content: string;
  expectedMtimeMs?: number;
}

export interface HistoryMsg {
  projectPath: string;
  sessionId: string;
  reqId?: string;
}

export interface OptimizePromptMsg {
  reqId?: string;
  raw: string;
  context?: string;
  feedback?: string;
  previous?: string;
  model?: string;
}

export interface FsDownloadMsg {
  path: string;
  reqId?: string;
}

export interface TabIdMsg {
  tabId: string;
}

// `data`: Base64 of the bytes typed.
export interface InputMsg {
  tabId: string;
  data: string;
}

export interface ImageMsg {
  tabId: string;
  name?: string;
  data: string;
}

export interface ResizeMsg {
  tabId: string;
  cols: number;
  rows: number;
}

export interface NewMsg {
  projectPath: string;
  model?: string;
  effort?: string;
  mode?: string;
  permissionMode?: string;
  extraArgs?: string;
}

export interface ResumeMsg {
  projectPath: string;
  sessionId: string;
  mode?: string;
  permissionMode?: string;
}

export interface AnswerMsg {
  tabId: string;
  promptId?: string;
  choice: string;
}

export interface QueueAddMsg {
  tabId: string;
  text: string;
  sendAt?: number | null;
}

export interface QueueRemoveMsg {
  tabId: string;
  index: number;
}

export interface GitDiffMsg {
  tabId?: string;
  projectPath?: string;
  reqId?: string;
}

export interface TunnelAddMsg {
  subdomain: string;
  localPort: number;
}

export interface TunnelUpdateMsg {
  id: string;
  subdomain: string;
  localPort: number;
}

export interface IdMsg {
  id: string;
}

export interface TunnelToggleMsg {
  id: string;
  enabled: boolean;
}

export interface EnabledMsg {
  enabled: boolean;
}

export interface RemoteStartMsg {
  hwnd: number;
  quality?: string;
  link?: string | null;
  h264?: boolean;
}

export interface RemoteInputMsg {
  kind: string;
  x?: number;
  y?: number;
  fw?: number;
  fh?: number;
  dy?: number;
  mods?: number;
  pts?: [number, number][];
}

export interface RemoteKeyMsg {
  kind: string;
  text?: string;
  key?: string;
  mods?: number;
}

export interface RemoteAckMsg {
  fps?: number;
  seq?: number;
}

export interface PhoneMessages {
  hello: HelloMsg;
  list: NoFields;
  listSessions: ProjectPathMsg;
  listModels: NoFields;
  listQuota: NoFields;
  listDir: PathMsg;
  listRoots: NoFields;
  searchFiles: SearchFilesMsg;
  addProject: PathMsg;
  fsCreate: FsCreateMsg;
  fsRename: FsRenameMsg;
  fsDelete: PathMsg;
  fsCopy: SrcDestMsg;
  fsMove: SrcDestMsg;
  fsZip: FsZipMsg;
  fsUnzip: FsUnzipMsg;
  fsReadText: PathMsg;
  fsWriteText: FsWriteTextMsg;
  fsWatch: PathMsg;
  fsUnwatch: NoFields;
  history: HistoryMsg;
  optimizePrompt: OptimizePromptMsg;
  readFile: PathMsg;
  fsDownload: FsDownloadMsg;
  attach: TabIdMsg;
  detach: TabIdMsg;
  serialize: TabIdMsg;
  input: InputMsg;
  image: ImageMsg;
  resize: ResizeMsg;
  new: NewMsg;
  resume: ResumeMsg;
  close: TabIdMsg;
  answer: AnswerMsg;
  queueAdd: QueueAddMsg;
  queueRemove: QueueRemoveMsg;
  queueClear: TabIdMsg;
  queueSendNow: TabIdMsg;
  gitDiff: GitDiffMsg;
  tunnelList: NoFields;
  tunnelAdd: TunnelAddMsg;
  tunnelUpdate: TunnelUpdateMsg;
  tunnelRemove: IdMsg;
  tunnelToggle: TunnelToggleMsg;
  tunnelSetMaster: EnabledMsg;
  remoteList: NoFields;
  remoteStart: RemoteStartMsg;
  remoteStop: NoFields;
  remoteNeedKey: NoFields;
  remoteInput: RemoteInputMsg;
  remoteKey: RemoteKeyMsg;
  remoteAck: RemoteAckMsg;
  ping: NoFields;
}

// ---- The relay ------------------------------------------------------------------------------

// The relay's own answers to a guest; its refusals come as an `error` frame.
export interface RelayFrames {
  registered: NoFields;
  'peer-online': NoFields;
  'peer-offline': NoFields;
}

export interface RegisterMsg {
  role: 'guest';
  room: string;
  token: string;
}

export interface RelayMessages {
  register: RegisterMsg;
}

// ---- As the page handles them ---------------------------------------------------------------

export type InboundFrames = DesktopFrames & RelayFrames;
export type InboundType = keyof InboundFrames;
export type Inbound<K extends InboundType> = InboundFrames[K] & { type: K };

export type OutboundMessages = PhoneMessages & RelayMessages;
// One message as sent: its `type` and its fields.
export type Outbound = { [K in keyof OutboundMessages]: OutboundMessages[K] & { type: K } }[keyof OutboundMessages];

// The control connection: LAN or relay, the handshake, heartbeat, the reconnect schedule, the
// fatal closes, the session pointer and the return to the foreground.
import { isFatalAuthMessage, reconnectDelay, relayBaseUrl } from './logic';
import { S, isRelay, load, on, send, socketOpen, store, dispatch, type SavedConn, type View } from './state';
import { say, toast } from './dom';
import { writeLine, resetAttachState } from './term';
import { closeOverlays, hideBar, showBar, showView } from './shell';
import { abortDownload } from './download';

const HEARTBEAT_MS = 25_000;
const SILENT_CLOSE_MS = 70_000;
const FOREGROUND_SILENT_MS = 60_000;
const QUOTA_EVERY_MS = 300_000;
const QUOTA_HOLD_MS = 60_000;

export function savedConns(): SavedConn[] {
  const list = load<unknown>('quelt-conns', []);
  return Array.isArray(list) ? (list.filter((c) => c && typeof c === 'object' && typeof c.addr === 'string') as SavedConn[]) : [];
}

// A new entry is kept once the desktop accepted its address and token; an equal one is not repeated.
function keepConn(entry: SavedConn): void {
  const list = savedConns();
  const same = (c: SavedConn) => c.kind === entry.kind && c.addr === entry.addr && c.token === entry.token && c.room === entry.room;
  if (!list.some(same)) store('quelt-conns', [...list, entry]);
}

export function saveSessionPointer(view: View): void {
  if (!S.curConn || view === 'connect') return;
  store('quelt-session', { conn: S.curConn, view, tabId: S.attachedTab });
}

function clearSessionPointer(): void {
  store('quelt-session', undefined);
}

export function requestQuota(force = false): void {
  if (!socketOpen()) return;
  const now = Date.now();
  if (!force && now - S.lastQuotaReq < QUOTA_HOLD_MS) return;
  S.lastQuotaReq = now;
  send({ type: 'listQuota' });
}

function startHeartbeat(): void {
  clearInterval(S.heartbeat);
  S.heartbeat = window.setInterval(() => {
    if (!socketOpen() || (isRelay(S.curConn) && !S.peerOn)) return;
    if (Date.now() - S.lastRx > SILENT_CLOSE_MS) S.ws!.close();
    else send({ type: 'ping' });
  }, HEARTBEAT_MS);
}

function openSocket(url: string, onOpen: () => void): boolean {
  let ws: WebSocket;
  try {
    ws = new WebSocket(url);
  } catch {
    return false;
  }
  ws.binaryType = 'arraybuffer';
  S.ws = ws;
  ws.onopen = () => {
    if (S.ws !== ws) return;
    S.lastRx = Date.now();
    startHeartbeat();
    onOpen();
  };
  ws.onmessage = (e) => {
    if (S.ws !== ws) return;
    S.lastRx = Date.now();
    if (typeof e.data !== 'string') return;
    let frame: { type: string };
    try {
      frame = JSON.parse(e.data);
    } catch {
      return;
    }
    if (frame && typeof frame === 'object' && typeof frame.type === 'string') dispatch(frame);
  };
  ws.onclose = (e) => {
    if (S.ws === ws) closed(e.code);
  };
  return true;
}

// `again`: a reconnect of the same connection, which keeps knowing that it once got in.
export function connectSaved(conn: SavedConn, again = false): void {
  if (!again) S.everAuthed = false;
  S.curConn = conn;
  S.manualClose = false;
  S.sessionActive = false;
  S.fatalAuth = false;
  S.quotaData = null;
  S.lastQuotaReq = 0;
  S.peerOn = false;
  if (isRelay(conn)) {
    const base = relayBaseUrl(conn.addr || '', location);
    if (!base) return refused('中继地址无效');
    S.relayCreds = { room: conn.room ?? '', token: conn.token };
    if (!openSocket(base, () => send({ type: 'register', role: 'guest', room: conn.room ?? '', token: conn.token }))) {
      refused('中继地址无效');
    }
  } else {
    S.relayCreds = null;
    if (!/^wss?:\/\/[^/\s]+/i.test(conn.addr) || !openSocket(conn.addr, () => send({ type: 'hello', token: conn.token }))) {
      refused('地址无效：局域网地址形如 ws://192.168.1.5:45920，可在电脑端 设置 → 移动端 查看');
    }
  }
}

const PAIRING_ENDED = '配对已解除：电脑端解除了配对或更换了令牌。请在电脑端 设置 → 移动端 查看新令牌，编辑这个连接后重新连接。';
const TOKEN_WRONG = '令牌不正确：请核对电脑端 设置 → 移动端 显示的配对令牌。';

// An attempt that ends before the desktop let it in: a new entry is dropped, and the page says why.
function refused(why: string): void {
  const unsaved = S.unsaved !== null;
  if (unsaved) S.connDraft = S.unsaved;
  S.unsaved = null;
  S.ws = null;
  S.connNotice = unsaved ? `${why}（未保存这个连接）` : why;
  showView('connect');
}

function reconnectWanted(): boolean {
  return !S.manualClose && !!S.curConn && !(S.ws && (S.ws.readyState === WebSocket.OPEN || S.ws.readyState === WebSocket.CONNECTING));
}

function scheduleReconnect(): void {
  clearTimeout(S.reconnectTimer);
  S.reconnectAttempt++;
  showBar('连接已断开，正在重连…');
  S.reconnectTimer = window.setTimeout(() => {
    if (reconnectWanted()) connectSaved(S.curConn!, true);
  }, reconnectDelay(S.reconnectAttempt));
}

function closed(code: number): void {
  clearInterval(S.heartbeat);
  S.peerOn = false;
  abortDownload('连接中断，下载已取消');
  if (S.manualClose) return;
  if (code === 4000 || code === 4001 || S.fatalAuth) {
    clearSessionPointer();
    hideBar();
    // Refused after it once got in: the desktop ended the pairing.
    if (S.fatalAuth) return refused(S.everAuthed ? PAIRING_ENDED : TOKEN_WRONG);
    S.ws = null;
    showView('connect');
    if (code === 4000) toast('连接已在别处打开（另一标签页/App），本页已断开');
    return;
  }
  // Only a connection that never got in gives up; one that did keeps retrying on the schedule,
  // also after attempts that find the desktop still away.
  if (!S.everAuthed) {
    const addr = S.curConn?.addr || '中继';
    return refused(`无法连接到 ${addr}：请核对地址，并确认电脑端已开启手机网关、手机与电脑在同一网络`);
  }
  if (S.attachedTab) S.pendingRestore = S.attachedTab;
  scheduleReconnect();
}

export function disconnect(): void {
  S.manualClose = true;
  S.everAuthed = false;
  clearTimeout(S.reconnectTimer);
  closeOverlays();
  hideBar();
  clearSessionPointer();
  S.attachedTab = null;
  resetAttachState();
  S.pendingRestore = null;
  const ws = S.ws;
  S.ws = null;
  S.sessionActive = false;
  ws?.close();
  showView('connect');
}

function backInFront(): void {
  if (!S.curConn || S.manualClose) return;
  if (!S.ws || S.ws.readyState === WebSocket.CLOSED || S.ws.readyState === WebSocket.CLOSING) {
    clearTimeout(S.reconnectTimer);
    S.reconnectAttempt = 0;
    if (S.attachedTab) S.pendingRestore = S.attachedTab;
    connectSaved(S.curConn, true);
  } else if (S.ws.readyState === WebSocket.OPEN && Date.now() - S.lastRx > FOREGROUND_SILENT_MS && (!isRelay(S.curConn) || S.peerOn)) {
    S.ws.close();
  } else {
    requestQuota();
  }
}

export function watchForeground(): void {
  document.addEventListener('visibilitychange', () => document.visibilityState === 'visible' && backInFront());
  window.addEventListener('pageshow', backInFront);
  window.addEventListener('online', backInFront);
  window.setInterval(() => S.sessionActive && requestQuota(), QUOTA_EVERY_MS);
}

on('ok', () => {
  if (S.unsaved) keepConn(S.unsaved);
  S.unsaved = null;
  S.connDraft = null;
  S.connNotice = null;
  S.sessionActive = true;
  S.everAuthed = true;
  S.reconnectAttempt = 0;
  hideBar();
  const restore = S.pendingRestore ?? (S.view === 'term' ? S.attachedTab : null);
  S.pendingRestore = restore;
  send({ type: 'list' });
  requestQuota();
  if (!restore) showView('list');
});

on('error', (f) => {
  const message = typeof f.message === 'string' ? f.message : '';
  // A refused token is explained on the connection view once the socket closes.
  if (isFatalAuthMessage(message)) S.fatalAuth = true;
  else say('错误：' + message);
});

on('registered', () => {});

on('peer-online', () => {
  S.peerOn = true;
  send({ type: 'hello', token: S.relayCreds?.token ?? S.curConn?.token ?? '' });
});

on('peer-offline', () => {
  S.peerOn = false;
  showBar('电脑端已离线，等待其上线…');
  if (S.attachedTab) writeLine('[电脑端已离线，等待重连…]');
});

on('pong', () => {});

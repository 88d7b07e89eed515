// The phone page's start: theme, terminal, the connection view, then a pairing link, a stored
// session to restore, or nothing.
import './style.css';
import { S, load } from './state';
import { applyTheme, buildLayout, mobileBack, renderConnect, showRestoring } from './views';
import { showView } from './shell';
import { connectSaved, watchForeground } from './conn';
import type { SavedConn } from './state';

buildLayout();
applyTheme();
showView('connect');
watchForeground();
(window as unknown as { mobileBack: () => boolean }).mobileBack = mobileBack;

const params = new URLSearchParams(location.search);
const room = params.get('room');
const token = params.get('token');
const pointer = load<{ conn?: SavedConn; view?: string; tabId?: string | null } | null>('quelt-session', null);

if (room && token) {
  showRestoring(`正在通过中继连接电脑…（房间 ${room.slice(0, 8)}）`);
  connectSaved({ name: '中继', kind: 'relay', addr: '', room, token });
} else if (pointer && pointer.conn && typeof pointer.conn.addr === 'string') {
  S.pendingRestore = typeof pointer.tabId === 'string' ? pointer.tabId : null;
  showRestoring('正在恢复上次会话…');
  connectSaved(pointer.conn);
} else {
  renderConnect();
}

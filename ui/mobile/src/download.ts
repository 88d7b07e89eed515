// Downloads from the desktop: one at a time, into the app's own saver when the page runs inside the
// phone app, else collected and handed to the browser.
import { el, say, toast } from './dom';
import { baseName, base64ToBytes, downloadProgress } from './logic';
import { on, send } from './state';

interface NativeSaver {
  startSave(name: string): void;
  appendChunk(base64: string): void;
  finishSave(): void;
  abortSave(): void;
}

let dlCounter = 0;
let dl: null | {
  reqId: string; path: string; name: string; size: number | null; got: number; chunks: Uint8Array[];
  native: NativeSaver | null; started: boolean; timer: number;
} = null;

function nativeSaver(): NativeSaver | null {
  const bridge = (window as unknown as { VOLMAFile?: NativeSaver }).VOLMAFile;
  return bridge && typeof bridge.startSave === 'function' ? bridge : null;
}

function progressLine(): void {
  let line = document.getElementById('dlLine');
  if (!dl) return line?.remove();
  if (!line) {
    line = el('div', { id: 'dlLine', role: 'status' });
    document.body.appendChild(line);
  }
  line.textContent = downloadProgress(dl.name, dl.got, dl.started ? dl.size : null);
}

export function startDownload(path: string): void {
  if (dl) return toast('有下载正在进行，稍候再试');
  const native = nativeSaver();
  const name = baseName(path) || 'download';
  dl = { reqId: 'dl' + ++dlCounter, path, name, size: null, got: 0, chunks: [], native, started: false, timer: 0 };
  native?.startSave(name);
  dl.timer = window.setTimeout(() => {
    if (dl && !dl.started) {
      abortDownload();
      say('下载无响应：电脑端版本过旧（需升级到支持下载的新版）或网络异常');
    }
  }, 12_000);
  send({ type: 'fsDownload', reqId: dl.reqId, path });
  progressLine();
}

export function abortDownload(toastText?: string): void {
  if (!dl) return;
  clearTimeout(dl.timer);
  try {
    dl.native?.abortSave();
  } catch {
    /* the wrapper's own failure */
  }
  dl = null;
  progressLine();
  if (toastText) toast(toastText);
}

on('dlStart', (f) => {
  if (!dl || f.reqId !== dl.reqId) return;
  dl.started = true;
  clearTimeout(dl.timer);
  dl.size = Number(f.size) || 0;
  progressLine();
});

on('dlChunk', (f) => {
  if (!dl || f.reqId !== dl.reqId || typeof f.data !== 'string') return;
  if (dl.native) {
    dl.native.appendChunk(f.data);
    dl.got += Math.floor((f.data.length * 3) / 4);
  } else {
    const bytes = base64ToBytes(f.data);
    dl.chunks.push(bytes);
    dl.got += bytes.length;
  }
  progressLine();
});

on('dlEnd', (f) => {
  if (!dl || f.reqId !== dl.reqId) return;
  const done = dl;
  dl = null;
  clearTimeout(done.timer);
  progressLine();
  if (done.native) {
    try {
      done.native.finishSave();
    } catch (e) {
      toast('保存失败：' + String(e));
    }
    return;
  }
  const url = URL.createObjectURL(new Blob(done.chunks as BlobPart[], { type: 'application/octet-stream' }));
  const a = el('a', { href: url, download: done.name, style: 'display:none' });
  document.body.appendChild(a);
  a.click();
  a.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), 10_000);
  toast('已开始下载：' + done.name);
});

on('dlError', (f) => {
  if (!dl || f.reqId !== dl.reqId) return;
  abortDownload();
  say(typeof f.message === 'string' && f.message ? f.message : '下载失败');
});


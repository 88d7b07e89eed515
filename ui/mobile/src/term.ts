// The mirrored terminal: one xterm for the page, the attach synchronisation (fit retries, the
// tail, the stale-snapshot rule, history injection), output, resizes and the touch scroll.
import { Terminal, type ITheme } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebglAddon } from '@xterm/addon-webgl';
import '@xterm/xterm/css/xterm.css';
import { RESET_PREFIX, base64ToBytes, isStaleSnapshot, utf8ToBase64 } from './logic';
import { S, send, tabById, on } from './state';

const DARK: ITheme = {
  background: '#1d1c1e', foreground: '#e6e4e8', cursor: '#7796d3', selectionBackground: '#3a4a6b',
  black: '#2a292c', red: '#f06c6c', green: '#7ec699', yellow: '#e6c07b', blue: '#7796d3', magenta: '#c792ea',
  cyan: '#6fc2d0', white: '#d8d6dc', brightBlack: '#6c6a70', brightRed: '#ff8787', brightGreen: '#9ee0b4',
  brightYellow: '#f2d59a', brightBlue: '#9bb4e6', brightMagenta: '#dcb0f5', brightCyan: '#93dbe6', brightWhite: '#ffffff',
};
const LIGHT: ITheme = {
  background: '#ffffff', foreground: '#1f2328', cursor: '#3b6ee0', selectionBackground: '#c8d8fa',
  black: '#24292f', red: '#cf222e', green: '#116329', yellow: '#7d4e00', blue: '#3b6ee0', magenta: '#8250df',
  cyan: '#1b7c83', white: '#6e7781', brightBlack: '#57606a', brightRed: '#a40e26', brightGreen: '#1a7f37',
  brightYellow: '#633c01', brightBlue: '#2456c9', brightMagenta: '#6639ba', brightCyan: '#3192aa', brightWhite: '#8c959f',
};

export let term: Terminal;
let fit: FitAddon;
let host: HTMLElement;

// For the walks and the bench: when `attach` went out, when the first output was drawn, and how
// many snapshots replaced the screen.
export const perf = { attachSentAt: 0, firstDataAt: 0, firstParsedAt: 0, firstDrawnAt: 0, snapshotsApplied: 0 };

export function openTerminal(into: HTMLElement): void {
  host = into;
  term = new Terminal({
    fontSize: 12,
    scrollback: 12000,
    cursorBlink: true,
    minimumContrastRatio: 4.5,
    allowProposedApi: true,
    theme: DARK,
  });
  fit = new FitAddon();
  term.loadAddon(fit);
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.open(into);
  try {
    const gl = new WebglAddon();
    gl.onContextLoss(() => gl.dispose());
    term.loadAddon(gl);
  } catch {
    /* the default renderer */
  }
  term.onData((data) => {
    if (S.wide && S.attachedTab) send({ type: 'input', tabId: S.attachedTab, data: utf8ToBase64(data) });
  });
  touchScroll(into);
  (window as unknown as Record<string, unknown>).queltMobile = { term, perf, state: S };
}

export function setTerminalTheme(dark: boolean): void {
  if (term) term.options.theme = dark ? DARK : LIGHT;
}

// Narrow screens keep the keyboard with the input field: the terminal takes no focus there.
export function setTerminalInput(wide: boolean): void {
  if (!term) return;
  term.options.disableStdin = !wide;
  const area = host.querySelector('textarea');
  if (area) {
    if (wide) area.removeAttribute('tabindex');
    else {
      area.setAttribute('tabindex', '-1');
      area.blur();
    }
  }
}

export function sendInput(text: string): void {
  if (S.attachedTab) send({ type: 'input', tabId: S.attachedTab, data: utf8ToBase64(text) });
}

function proposed(): { cols: number; rows: number } | null {
  const size = fit.proposeDimensions();
  if (!size || !Number.isFinite(size.cols) || !Number.isFinite(size.rows) || size.cols < 2 || size.rows < 1) return null;
  return size;
}

// One fit: a valid size is applied, and a changed one is told to the desktop.
export function fitTerminal(): boolean {
  if (!term || !proposed()) return false;
  fit.fit();
  const key = `${term.cols}x${term.rows}`;
  if (S.attachedTab && key !== S.lastFitKey) {
    S.lastFitKey = key;
    send({ type: 'resize', tabId: S.attachedTab, cols: term.cols, rows: term.rows });
  }
  return true;
}

let refitTimer = 0;
export function refitSoon(ms: number): void {
  clearTimeout(refitTimer);
  refitTimer = window.setTimeout(() => {
    if (S.view === 'term') fitTerminal();
  }, ms);
}

export function resetAttachState(): void {
  S.attachGen++;
  clearTimeout(S.snapTimer);
  S.snapTimer = 0;
  S.snapRetry = false;
  S.snapStaleBuf = null;
  S.dataSeen = 0;
  S.liveSinceAttach = false;
  S.lastFitKey = '';
  S.histInjectFor = null;
  S.histInjectText = null;
}

const FIT_RETRIES = [60, 150, 300, 600, 1000];

// The screen and the handshake of a fresh attach; `showTerm` puts the terminal view up first.
export function startAttach(tabId: string, showTerm: () => void): void {
  if (S.attachedTab && S.attachedTab !== tabId) send({ type: 'detach', tabId: S.attachedTab });
  S.attachedTab = tabId;
  resetAttachState();
  const gen = S.attachGen;
  term.reset();
  term.write(RESET_PREFIX + '\x1b[90m正在同步画面…\x1b[0m\r\n');
  showTerm();
  perf.attachSentAt = 0;
  perf.firstDataAt = 0;
  perf.firstParsedAt = 0;
  perf.firstDrawnAt = 0;

  let sent = false;
  const sendAttach = () => {
    if (sent || gen !== S.attachGen || S.attachedTab !== tabId) return;
    sent = true;
    perf.attachSentAt = performance.now();
    send({ type: 'attach', tabId });
  };
  let fitted = false;
  const tryFit = () => {
    if (gen !== S.attachGen || fitted) return;
    if (fitTerminal()) {
      fitted = true;
      window.setTimeout(sendAttach, 600);
    } else if (term) {
      term.resize(term.cols, term.rows); // makes the renderer measure again
    }
  };
  tryFit();
  for (const ms of FIT_RETRIES) window.setTimeout(tryFit, ms);
  window.setTimeout(sendAttach, 1500);

  const tab = tabById(tabId);
  if (tab && tab.projectPath && tab.sessionId) {
    S.histInjectFor = tabId;
    send({ type: 'history', projectPath: tab.projectPath, sessionId: tab.sessionId, reqId: 'inject:' + tabId });
  }
}

export function leaveAttach(): void {
  if (S.attachedTab) send({ type: 'detach', tabId: S.attachedTab });
  S.attachedTab = null;
  resetAttachState();
}

function applySnapshot(data: string): void {
  const history = S.histInjectText ?? '';
  S.histInjectText = null;
  S.histInjectFor = null;
  term.reset();
  term.write(RESET_PREFIX + history + data);
  perf.snapshotsApplied++;
}

function settleStale(): void {
  clearTimeout(S.snapTimer);
  S.snapTimer = 0;
  const kept = S.snapStaleBuf;
  S.snapStaleBuf = null;
  if (kept !== null && !S.liveSinceAttach) applySnapshot(kept);
}

export function writeLine(text: string): void {
  term?.write(`\r\n${text}\r\n`);
}

on('data', (f) => {
  if (f.tabId !== S.attachedTab || typeof f.data !== 'string') return;
  S.dataSeen++;
  if (S.dataSeen >= 2) S.liveSinceAttach = true;
  const first = S.dataSeen === 1;
  if (first && !perf.firstDataAt) perf.firstDataAt = performance.now();
  term.write(base64ToBytes(f.data), () => {
    if (!first || perf.firstDrawnAt) return;
    perf.firstParsedAt = performance.now();
    requestAnimationFrame(() => (perf.firstDrawnAt = performance.now()));
  });
});

on('snapshot', (f) => {
  if (f.tabId !== S.attachedTab || typeof f.data !== 'string' || !f.data) return;
  if (!isStaleSnapshot(f.data, term.cols)) {
    clearTimeout(S.snapTimer);
    S.snapStaleBuf = null;
    applySnapshot(f.data);
    return;
  }
  S.snapStaleBuf = f.data;
  if (!S.snapRetry) {
    S.snapRetry = true;
    send({ type: 'serialize', tabId: f.tabId });
    const gen = S.attachGen;
    S.snapTimer = window.setTimeout(() => gen === S.attachGen && settleStale(), 1500);
  } else {
    settleStale();
  }
});

// One finger drags the viewport; the flick goes on with inertia.
function touchScroll(into: HTMLElement): void {
  let lastY = 0;
  let lastT = 0;
  let velocity = 0;
  let tracking = false;
  let frame = 0;
  const viewport = () => into.querySelector('.xterm-viewport') as HTMLElement | null;
  into.addEventListener('touchstart', (e) => {
    if (e.touches.length !== 1) return (tracking = false), undefined;
    cancelAnimationFrame(frame);
    tracking = true;
    lastY = e.touches[0].clientY;
    lastT = performance.now();
    velocity = 0;
  }, { passive: true });
  into.addEventListener('touchmove', (e) => {
    if (!tracking || e.touches.length !== 1) return;
    const y = e.touches[0].clientY;
    const now = performance.now();
    const dy = lastY - y;
    const v = viewport();
    if (v) v.scrollTop += dy;
    velocity = dy / Math.max(1, now - lastT);
    lastY = y;
    lastT = now;
    e.preventDefault();
  }, { passive: false });
  into.addEventListener('touchend', () => {
    if (!tracking) return;
    tracking = false;
    let step = velocity * 16;
    const glide = () => {
      const v = viewport();
      if (!v || Math.abs(step) < 0.5) return;
      v.scrollTop += step;
      step *= 0.92;
      frame = requestAnimationFrame(glide);
    };
    frame = requestAnimationFrame(glide);
  });
}

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import { errorText, listen } from '../bridge';
import { PTY_DATA, PTY_EXIT, SESSION_STATUS } from '../events';
import { ErrorAlert } from '../lib/ErrorAlert';
import { attachTerminalLinks } from '../links/terminalLinks';
import { beforeQuit } from '../quit';
import type { ColorScheme } from '../state/theme';
import { useStore } from '../state/store';
import { DraftBox } from './DraftBox';
import { serializeBuffer } from '../mobile/serialize';
import {
  forgetTerminal,
  noteTerminalEnded,
  noteTerminalGen,
  phoneViewed,
  registerPhoneHooks,
  registerScreen,
} from './registry';
import {
  decodeBase64,
  ptyAttach,
  ptyKill,
  ptyResize,
  ptySpawn,
  ptyWrite,
  scrollbackDelete,
  scrollbackLoad,
  scrollbackSave,
  type PtyData,
  type PtyExit,
} from './api';
import { noteTabSession, takeRestoredTab, terminalFocus, terminalTabs, type TerminalTab } from './tabs';
import { TERMINAL_FONT_FAMILY, TERMINAL_THEMES } from './theme';

// The backend keeps at most this much; keeping more here would only be cut there.
const SCROLLBACK_KEEP = 6291456;
// Unsaved output is saved this long after its first change, so a crash loses little.
const SAVE_DELAY_MS = 15000;

interface SessionReport {
  tabId: string;
  sessionId: string;
  ptyGen: number;
}

type Run =
  | { state: 'starting' }
  | { state: 'running'; ptyGen: number }
  | { state: 'exited'; exitCode: number }
  | { state: 'gone' } // ended while the page was reloading
  | { state: 'failed'; error: string };

// One tab's terminal: restores the scrollback of the session it resumes, starts its process, and
// from then on shows only the output of that start. Its text is saved under the agent session's
// id once that is known: 15 s after the first unsaved change, at the process's exit and before the
// application quits. Unmounting (closing the tab) kills the process and deletes the saved text.
// Keys typed before the process has started are kept and sent once it runs.
export function TerminalView({
  tab,
  visible,
  colorScheme,
}: {
  tab: TerminalTab;
  visible: boolean;
  colorScheme: ColorScheme;
}) {
  const host = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<(() => void) | null>(null);
  // The start tells the agent the scheme shown at that moment.
  const schemeRef = useRef(colorScheme);
  schemeRef.current = colorScheme;
  const focus = useStore(terminalFocus);
  const viewedByPhone = Boolean(useStore(phoneViewed)[tab.id]);
  const [run, setRun] = useState<Run>({ state: 'starting' });
  const [size, setSize] = useState({ cols: 0, rows: 0 });

  // A layout effect, like the focus below: both run in the render that follows the click, before
  // the next key is handled.
  useLayoutEffect(() => {
    const term = new Terminal({
      scrollback: 10000,
      convertEol: false,
      fontFamily: TERMINAL_FONT_FAMILY,
      theme: TERMINAL_THEMES[schemeRef.current],
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host.current!);
    termRef.current = term;

    let alive = true;
    let gen: number | null = null;
    let running = false;
    // Exited or failed to start: typed keys go nowhere.
    let ended = false;
    let pending: PtyData[] = [];
    let saved = '';
    let sessionId: string | null = tab.sessionId ?? tab.resumeSessionId ?? null;
    const reattach = takeRestoredTab(tab.id);
    let dirty = false;
    let saveTimer: ReturnType<typeof setTimeout> | null = null;
    const decoder = new TextDecoder();
    const detachLinks = attachTerminalLinks(term, tab.id, () => ({
      projectPath: tab.projectPath,
      root: tab.projectPath,
      sessionId: sessionId ?? '',
    }));

    const saveNow = (): Promise<void> => {
      if (saveTimer !== null) clearTimeout(saveTimer);
      saveTimer = null;
      if (!dirty || !sessionId || !saved) return Promise.resolve();
      dirty = false;
      return scrollbackSave(tab.projectPath, sessionId, saved).catch(() => {
        dirty = true;
      });
    };
    const scheduleSave = () => {
      if (saveTimer === null && sessionId) saveTimer = setTimeout(saveNow, SAVE_DELAY_MS);
    };
    const record = (text: string) => {
      saved += text;
      if (saved.length > SCROLLBACK_KEEP) saved = saved.slice(saved.length - SCROLLBACK_KEEP);
      dirty = true;
      scheduleSave();
    };
    const show = (event: PtyData) => {
      const text = decoder.decode(decodeBase64(event.data), { stream: true });
      record(text);
      term.write(text);
    };
    const unlistenQuit = beforeQuit(saveNow);
    const unregisterScreen = registerScreen(tab.id, () => {
      const buffer = term.buffer.active;
      const rows: string[] = [];
      for (let y = buffer.viewportY; y < buffer.viewportY + term.rows; y++) {
        rows.push(buffer.getLine(y)?.translateToString(true) ?? '');
      }
      return rows;
    });

    const fitNow = () => {
      // A hidden terminal has no size to fit to; it keeps its last one. While a phone views the
      // tab, the phone's size holds.
      const el = host.current;
      if (!el || el.clientWidth === 0 || el.clientHeight === 0 || phoneViewed.get()[tab.id]) return;
      fit.fit();
    };
    fitRef.current = fitNow;
    const unregisterPhone = registerPhoneHooks(tab.id, {
      serialize: () => serializeBuffer(term),
      refit: () => {
        fitNow();
        if (running) ptyResize(tab.id, term.cols, term.rows).catch(() => {});
      },
    });
    const observer = new ResizeObserver(fitNow);
    observer.observe(host.current!);

    const unlistenData = listen(PTY_DATA, (event) => {
      if (event.tabId !== tab.id) return;
      if (gen === null) pending.push(event);
      else if (event.ptyGen === gen) show(event);
    });
    const unlistenExit = listen(PTY_EXIT, (event) => {
      if (event.tabId !== tab.id || event.ptyGen !== gen) return;
      running = false;
      ended = true;
      const rest = decoder.decode();
      if (rest) {
        record(rest);
        term.write(rest);
      }
      noteTerminalEnded(tab.id);
      setRun({ state: 'exited', exitCode: event.exitCode });
      void saveNow();
    });
    // The agent names its session in its status reports; a tab that did not resume one learns
    // the id there.
    let pendingReports: SessionReport[] = [];
    const learnSession = (event: SessionReport) => {
      if (event.ptyGen !== gen || !event.sessionId || event.sessionId === sessionId) return;
      sessionId = event.sessionId;
      noteTabSession(tab.id, event.sessionId);
      if (dirty) scheduleSave();
    };
    const unlistenStatus = listen(SESSION_STATUS, (event) => {
      if (event.tabId !== tab.id) return;
      if (gen === null) pendingReports.push(event);
      else learnSession(event);
    });
    // One write in flight per tab: keys typed meanwhile go together in the next one, so they
    // reach the process in the order they were typed whatever path each call takes.
    let unsent = '';
    let sending = false;
    const sendTyped = async () => {
      sending = true;
      while (unsent && running && gen !== null) {
        const data = unsent;
        unsent = '';
        await ptyWrite(tab.id, gen, data).catch(() => {});
      }
      if (!running) unsent = '';
      sending = false;
    };
    const input = term.onData((data) => {
      if (ended) return;
      unsent += data;
      if (running && !sending) void sendTyped();
    });
    const resized = term.onResize(({ cols, rows }) => {
      setSize({ cols, rows });
      if (running) ptyResize(tab.id, cols, rows).catch(() => {});
    });

    const begin = (started: number) => {
      gen = started;
      running = true;
      noteTerminalGen(tab.id, started);
      setRun({ state: 'running', ptyGen: started });
      for (const event of pending) if (event.ptyGen === gen) show(event);
      pending = [];
      for (const event of pendingReports) learnSession(event);
      pendingReports = [];
      if (unsent && !sending) void sendTyped();
      // The terminal may have been resized while the start was on its way.
      ptyResize(tab.id, term.cols, term.rows).catch(() => {});
    };

    // A tab of the page before a reload: its process runs on; the screen is rebuilt from what it
    // has printed, and output from then on follows.
    const attach = async () => {
      fitNow();
      setSize({ cols: term.cols, rows: term.rows });
      const live = await ptyAttach(tab.id).catch(() => null);
      if (!alive) return;
      // What came before the answer is in the text answered.
      pending = [];
      pendingReports = [];
      if (live) {
        const text = decoder.decode(decodeBase64(live.data), { stream: true });
        saved = text;
        term.write(text);
        begin(live.ptyGen);
        return;
      }
      const kept = sessionId ? await scrollbackLoad(tab.projectPath, sessionId).catch(() => null) : null;
      if (!alive) return;
      if (kept) {
        saved = kept;
        term.write(kept);
      }
      ended = true;
      noteTerminalEnded(tab.id);
      setRun({ state: 'gone' });
    };

    if (reattach) void attach();
    else (async () => {
      const restored = sessionId ? await scrollbackLoad(tab.projectPath, sessionId).catch(() => null) : null;
      if (!alive) return;
      if (restored) {
        saved = restored + '\r\n';
        term.write(saved);
      }
      fitNow();
      setSize({ cols: term.cols, rows: term.rows });
      try {
        const started = await ptySpawn({
          tabId: tab.id,
          projectPath: tab.projectPath,
          engine: tab.engine,
          resumeSessionId: tab.resumeSessionId,
          model: tab.model,
          start: tab.start,
          launchArgs: tab.launchArgs,
          accountLogin: tab.accountLogin,
          cols: term.cols,
          rows: term.rows,
          colorScheme: schemeRef.current,
        });
        // Closed while it was starting: the process must not outlive its tab.
        if (!alive) {
          ptyKill(tab.id).catch(() => {});
          return;
        }
        begin(started);
      } catch (error) {
        ended = true;
        unsent = '';
        noteTerminalEnded(tab.id);
        if (alive) setRun({ state: 'failed', error: errorText(error) });
      }
    })();

    return () => {
      alive = false;
      observer.disconnect();
      unlistenData();
      unlistenExit();
      unlistenStatus();
      unlistenQuit();
      unregisterScreen();
      unregisterPhone();
      detachLinks();
      forgetTerminal(tab.id);
      input.dispose();
      resized.dispose();
      if (saveTimer !== null) clearTimeout(saveTimer);
      // Started again in the same tab (a switch's resume), the output stays to be read back.
      const closed = !terminalTabs.get().open.some((t) => t.id === tab.id);
      if (sessionId && closed) scrollbackDelete(tab.projectPath, sessionId).catch(() => {});
      if (running) ptyKill(tab.id).catch(() => {});
      fitRef.current = null;
      termRef.current = null;
      term.dispose();
    };
  }, [tab.id]);

  useEffect(() => {
    if (visible) fitRef.current?.();
  }, [visible]);

  useLayoutEffect(() => {
    if (visible && focus?.tabId === tab.id) termRef.current?.focus();
  }, [visible, focus]);

  useEffect(() => {
    if (termRef.current) termRef.current.options.theme = TERMINAL_THEMES[colorScheme];
  }, [colorScheme]);

  return (
    <div
      class="terminal-view"
      data-tab={tab.id}
      data-state={run.state}
      data-gen={run.state === 'running' ? run.ptyGen : undefined}
      data-cols={size.cols}
      data-rows={size.rows}
      data-phone={viewedByPhone ? 'viewing' : undefined}
      style={visible ? undefined : { display: 'none' }}
    >
      {run.state === 'failed' && <ErrorAlert>无法启动终端：{run.error}</ErrorAlert>}
      {run.state === 'exited' && <div class="terminal-exit">进程已退出，退出码 {run.exitCode}</div>}
      {run.state === 'gone' && <div class="terminal-exit">进程已在页面重新载入期间退出</div>}
      {viewedByPhone && <div class="terminal-phone">手机正在查看</div>}
      <div class="terminal-host" ref={host} style={{ background: TERMINAL_THEMES[colorScheme].background }} />
      <DraftBox tabId={tab.id} running={run.state === 'running'} />
    </div>
  );
}

#!/usr/bin/env node
// What a phone waits on when it opens a busy terminal: from `attach` sent to the 256 KiB tail
// drawn by the phone page (gateway, frame, Base64 and all), in headless Chromium through the
// harness, beside the same page's xterm writing the same bytes directly into the same terminal on
// screen. Each pair is one visit of the terminal view, after one warming run of each; the ratio
// of each pair. A bare socket of the same page, asking for the same tail, shows what the gateway
// and the browser's WebSocket alone cost.
//   QUELT_UI_HARNESS=<build>/quelt_ui_harness bench/mobile_page.mjs [rounds]
//
// The page runs in a Chromium of its own, driven over the DevTools pipe with no network
// domain: a Playwright page has every WebSocket frame copied to the driver, which for a
// 350 KB frame blocks the page's thread for some 2 ms after the frame and slows its arrival,
// a cost no phone pays and the direct write never sees.
import { mkdtempSync, writeFileSync, chmodSync, realpathSync, rmSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, startBackend } from '../ui/tests/harness.mjs';

// A page in a fresh headless Chromium, spoken to over the pipe: evaluate, wait, click.
async function openPipePage(viewport) {
  const profile = mkdtempSync(join(tmpdir(), 'quelt-bench-chromium-'));
  const chrome = spawn(process.env.QUELT_CHROMIUM || '/usr/bin/chromium', [
    '--headless', '--no-sandbox', '--remote-debugging-pipe', `--user-data-dir=${profile}`, '--no-first-run',
    '--disable-extensions', '--disable-background-networking', '--disable-background-timer-throttling',
    '--disable-backgrounding-occluded-windows', '--disable-renderer-backgrounding', '--disable-dev-shm-usage',
    '--enable-unsafe-swiftshader', 'about:blank',
  ], { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const [toChrome, fromChrome] = [chrome.stdio[3], chrome.stdio[4]];
  const pending = new Map();
  let next = 0;
  let inbox = '';
  fromChrome.setEncoding('utf8');
  fromChrome.on('data', (text) => {
    inbox += text;
    for (let end; (end = inbox.indexOf('\0')) >= 0; inbox = inbox.slice(end + 1)) {
      const m = JSON.parse(inbox.slice(0, end));
      const waiting = m.id !== undefined && pending.get(m.id);
      if (!waiting) continue;
      pending.delete(m.id);
      if (m.error) waiting.fail(new Error(`${waiting.method}: ${m.error.message}`));
      else waiting.ok(m.result);
    }
  });
  chrome.once('exit', (code) => {
    for (const waiting of pending.values()) waiting.fail(new Error(`Chromium ended (${code}) during ${waiting.method}`));
    pending.clear();
  });
  const call = (method, params = {}, sessionId) =>
    new Promise((ok, fail) => {
      const id = ++next;
      pending.set(id, { ok, fail, method });
      toChrome.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
    });
  const { targetId } = await call('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await call('Target.attachToTarget', { targetId, flatten: true });
  const send = (method, params) => call(method, params, sessionId);
  await send('Page.enable');
  await send('Emulation.setDeviceMetricsOverride', { ...viewport, deviceScaleFactor: 1, mobile: false });
  const evaluate = async (fn, arg) => {
    const { result, exceptionDetails } = await send('Runtime.evaluate', {
      expression: `(${fn})(${arg === undefined ? '' : JSON.stringify(arg)})`,
      awaitPromise: true,
      returnByValue: true,
    });
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
    return result.value;
  };
  // Until `predicate` (source of a function of no arguments) holds, looked at every frame.
  const waitFor = (predicate, timeoutMs = 30000) =>
    evaluate(`(limit) => new Promise((ok, fail) => {
      const until = performance.now() + limit;
      const look = () => {
        if ((${predicate})()) return ok();
        if (performance.now() > until) return fail(new Error('timed out: ' + ${JSON.stringify(predicate)}));
        requestAnimationFrame(look);
      };
      look();
    })`, timeoutMs);
  return {
    evaluate,
    waitFor,
    addInitScript: (fn) => send('Page.addScriptToEvaluateOnNewDocument', { source: `(${fn})()` }),
    goto: async (url) => {
      await send('Page.navigate', { url });
      await waitFor(`() => document.readyState === 'complete'`);
    },
    close: async () => {
      const ended = new Promise((ok) => chrome.once('exit', ok));
      await call('Browser.close').catch(() => chrome.kill());
      await ended;
      // Its helpers may still be leaving the profile as the browser ends.
      rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

const rounds = Number(process.argv[2] ?? 15);
const TAIL = 256 * 1024;

// Coloured lines of ordinary width, more than the tail keeps, so the tail is full.
function output() {
  let text = '';
  for (let i = 0; text.length < TAIL + 64 * 1024; i++) {
    text += `\x1b[3${i % 8}m${String(i).padStart(6, '0')}\x1b[0m ${'构建输出 build output line '.repeat(3)}${i % 97}\n`;
  }
  return text;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const folder = mkdtempSync(join(tmpdir(), 'quelt-bench-phone-'));
const outputFile = join(folder, 'output.txt');
writeFileSync(outputFile, output());
const agent = join(folder, 'agent');
writeFileSync(agent, `#!/bin/sh\ncat '${outputFile}'\nexec cat >/dev/null\n`);
chmodSync(agent, 0o755);

const backend = await startBackend();
let page;
try {
  const port = await freePort();
  const project = realpathSync(backend.root);
  const config = await backend.invoke('get_config');
  await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: agent, mobileEnabled: true, mobilePort: port } });
  const { token } = await backend.invoke('mobile_status');
  const tabId = 'tab-bench';
  await backend.invoke('pty_spawn', { tabId, cwd: project, args: [], cols: 100, rows: 30, colorScheme: 'dark', engine: 'agy', projectPath: project });
  await backend.invoke('mobile_publish_sessions', {
    sessions: [{ tabId, sessionId: '', projectPath: project, title: 'bench', status: 'working', model: '', worktreePath: '', worktreeBranch: '' }],
  });
  await new Promise((ok) => setTimeout(ok, 1500)); // the agent's output lands in the tail

  page = await openPipePage({ width: 390, height: 844 });
  // When the tail's frame reaches the page, before any of the page's own work on it.
  await page.addInitScript(() => {
    const slot = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage');
    Object.defineProperty(WebSocket.prototype, 'onmessage', {
      set(handler) {
        slot.set.call(this, (e) => {
          if (typeof e.data === 'string' && e.data.startsWith('{"data":') && window.tailArrivedAt === undefined) {
            window.tailArrivedAt = performance.now();
            window.tailFrame ??= e.data;
          }
          return handler(e);
        });
      },
      get() {
        return slot.get.call(this);
      },
    });
  });
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.evaluate(({ addr, token }) => {
    for (const [id, value] of [['connAddr', addr], ['connToken', token]]) {
      const field = document.getElementById(id);
      field.value = value;
      field.dispatchEvent(new Event('input', { bubbles: true }));
    }
    [...document.querySelectorAll('button')].find((b) => b.textContent === '保存并连接').click();
  }, { addr: `ws://127.0.0.1:${port}`, token });
  const rowSelector = `.row[data-tab="${tabId}"]`;
  await page.waitFor(`() => document.querySelector(${JSON.stringify(rowSelector)})`);
  const click = (find) => page.evaluate(`() => (${find})().click()`);

  const arrivals = [];
  const reads = [];
  const parses = [];
  const baseParses = [];
  const ours = async () => {
    await page.evaluate(() => (window.tailArrivedAt = undefined));
    await click(`() => document.querySelector(${JSON.stringify(rowSelector)})`);
    await page.waitFor(`() => window.queltMobile.perf.firstDrawnAt > 0`);
    const { total, arrived, read, parsed } = await page.evaluate(() => {
      const { perf } = window.queltMobile;
      return {
        total: perf.firstDrawnAt - perf.attachSentAt,
        arrived: window.tailArrivedAt - perf.attachSentAt,
        read: perf.firstDataAt - window.tailArrivedAt,
        parsed: perf.firstParsedAt - perf.firstDataAt,
      };
    });
    arrivals.push(arrived);
    reads.push(read);
    parses.push(parsed);
    return total;
  };
  const back = () => click(`() => [...document.querySelectorAll('button')].find((b) => b.textContent === '‹' && b.offsetParent)`);
  // Into the terminal on screen, as the attach writes it: a hidden terminal parses but never
  // draws, which would leave the drawing out of the baseline alone.
  const baseline = () =>
    page.evaluate(() => {
      const bytes = Uint8Array.from(atob(JSON.parse(window.tailFrame).data), (c) => c.charCodeAt(0));
      const { term } = window.queltMobile;
      if (!term.element.offsetParent) throw new Error('the terminal is not on screen');
      term.reset();
      return new Promise((ok) => {
        const start = performance.now();
        term.write(bytes, () => {
          const parsed = performance.now() - start;
          requestAnimationFrame(() => ok([performance.now() - start, parsed]));
        });
      });
    });

  // The floor under ours: a bare socket of the same page asks for the same tail, and is timed to
  // its frame's arrival, with nothing done on it.
  await page.evaluate(async ({ port, token }) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}`);
    await new Promise((ok) => (ws.onopen = ok));
    ws.send(JSON.stringify({ type: 'hello', token }));
    await new Promise((ok) => (ws.onmessage = (e) => e.data.includes('"ok"') && ok()));
    window.bareSocket = ws;
  }, { port, token });
  const bare = () =>
    page.evaluate((tabId) => {
      const ws = window.bareSocket;
      return new Promise((ok) => {
        const start = performance.now();
        ws.onmessage = (e) => {
          if (typeof e.data !== 'string' || !e.data.startsWith('{"data":')) return;
          const took = performance.now() - start;
          ws.send(JSON.stringify({ type: 'detach', tabId }));
          ok(took);
        };
        ws.send(JSON.stringify({ type: 'attach', tabId }));
      });
    }, tabId);
  const bares = [];
  const settle = () => new Promise((ok) => setTimeout(ok, 700));

  await ours();
  const tail = await page.evaluate(() => window.tailFrame && JSON.parse(window.tailFrame).data);
  if (!tail) throw new Error('the attach brought no tail');
  const bytes = Buffer.from(tail, 'base64').length;
  if (bytes !== TAIL) throw new Error(`the tail is ${bytes} bytes, not ${TAIL}`);
  await baseline();
  await back();
  const ratios = [];
  const times = { ours: [], baseline: [] };
  for (let i = 0; i < rounds; i++) {
    const o = await ours();
    // A big write leaves work behind it (the scroll area, the renderer): each measure starts on a
    // quiet page, as ours does after the fit's pause.
    await settle();
    const [b, bp] = await baseline();
    await settle();
    bares.push(await bare());
    await back();
    baseParses.push(bp);
    times.baseline.push(b);
    times.ours.push(o);
    ratios.push(o / b);
  }
  console.log(`  attach to 256 KiB tail drawn: ours median ${median(times.ours).toFixed(1)} ms, direct write ${median(times.baseline).toFixed(1)} ms (the tail's frame arrives after ${median(arrivals).toFixed(1)} ms, at a bare socket of the page after ${median(bares).toFixed(1)} ms, is read in ${median(reads).toFixed(1)} ms; the terminal parses it in ${median(parses).toFixed(1)} ms, directly in ${median(baseParses).toFixed(1)} ms)`);
  const lo = Math.min(...ratios);
  const mid = median(ratios);
  console.log(`  ratio ${'mobile_page_attach_tail'.padEnd(34)} min ${lo.toFixed(3).padStart(7)}   median ${mid.toFixed(3).padStart(7)}   (goal: <= 1.70, ${mid <= 1.7 ? 'met' : 'NOT met'}, ${rounds} pairs)`);
  console.log(`RATIO mobile_page_attach_tail ${lo.toFixed(3)} ${mid.toFixed(3)} 1.70 lower`);
} finally {
  await page?.close().catch((e) => console.error(e));
  await backend.close();
  rmSync(folder, { recursive: true, force: true });
}

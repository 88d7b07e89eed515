// Serves a ui build on loopback and opens it in Debian's Chromium with the real page half of the
// bridge (bridge.js) talking to a fake backend instead of the window layer, or starts the real
// backend (quelt_ui_harness, on the headless platform) and gives the page a bridge to it.
import { createServer } from 'node:http';
import { createServer as createTcpServer } from 'node:net';
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { AxeBuilder } from '@axe-core/playwright';

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = resolve(process.env.QUELT_UI_DIST || join(here, '..', 'dist'));
const bridgePath = resolve(process.env.QUELT_BRIDGE_JS || join(here, '..', '..', 'src', 'platform', 'linux', 'bridge.js'));
const chromiumPath = process.env.QUELT_CHROMIUM || '/usr/bin/chromium';
export const TOKEN = 'harness-token-0123456789abcdef';

const mimeTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
};

export async function serveBuild() {
  if (!existsSync(join(distDir, 'index.html'))) {
    throw new Error(`no ui build in ${distDir}: build the quelt target first (or set QUELT_UI_DIST)`);
  }
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    const file = normalize(join(distDir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(distDir)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': mimeTypes[extname(file)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end('Not found');
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

export async function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox'] });
}

// A backend of plain functions: each takes the call's arguments and returns a value, or throws
// the error text; a promise answers when it settles. Calls are recorded as the native side would
// see them.
export function fakeBackend(commands = {}) {
  const calls = [];
  const waiters = [];
  const answer = (value) => JSON.stringify({ ok: true, value: value === undefined ? null : value });
  const refusal = (error) => JSON.stringify({ ok: false, error: String(error) });
  function settle(msg) {
    const call = { token: msg.token, cmd: msg.cmd, args: msg.args, bytes: msg.bytes };
    calls.push(call);
    for (const w of waiters.splice(0)) w();
    if (msg.token !== TOKEN) return Promise.reject('bridge unavailable');
    const body = commands[msg.cmd];
    if (!body) return JSON.stringify({ ok: false, error: `Command ${msg.cmd} not found` });
    try {
      const args = msg.bytes !== undefined ? Buffer.from(msg.bytes, 'base64') : JSON.parse(msg.args);
      const value = body(args);
      return value instanceof Promise ? value.then(answer, refusal) : answer(value);
    } catch (error) {
      return refusal(error);
    }
  }
  async function waitFor(predicate) {
    for (let round = 0; round < 200; round++) {
      const found = calls.filter(predicate);
      if (found.length) return found;
      await new Promise((ok) => {
        waiters.push(ok);
        setTimeout(ok, 50);
      });
    }
    throw new Error('the page never made the expected call');
  }
  return { calls, settle, waitFor };
}

// A page of the build with the bridge in place, as the window layer would give it.
export async function openShell(browser, url, backend) {
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  await page.exposeFunction('__queltHarnessPost', (msg) => backend.settle(msg));
  const bridge = (await readFile(bridgePath, 'utf8')).replace('__QUELT_BRIDGE_TOKEN__', TOKEN);
  const shim = `window.webkit = { messageHandlers: { quelt: { postMessage: (m) => window.__queltHarnessPost(m) } } };`;
  await page.addInitScript({ content: `${shim}\n${bridge}` });
  await page.goto(url);
  return { page, errors };
}

// For the tests of one file: the build served and a browser started before them, both closed
// after them. `open(backend)` opens the shell on a fake backend.
export function servedShell() {
  let server;
  let browser;
  before(async () => {
    server = await serveBuild();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return {
    browser: () => browser,
    open: (backend) => openShell(browser, server.url, backend),
  };
}

// The window layer's event delivery: payload as JSON text.
export async function emit(page, name, payload) {
  await page.evaluate(([n, p]) => window.__QUELT_IPC__.deliver(n, p), [name, JSON.stringify(payload)]);
}

// ---- The real backend ------------------------------------------------------------------------

// Set by CTest to the built quelt_ui_harness.
export const harnessBinary = process.env.QUELT_UI_HARNESS || '';

// The reason a walk is skipped, or false when the harness is there.
export const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';

// One browser for a test file, opened before its tests and closed after them.
export function sharedBrowser() {
  let browser;
  before(async () => {
    if (!skip) browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  return () => browser;
}

const GITCONFIG = `[user]
\tname = Quelt Test
\temail = test@example.invalid
[init]
\tdefaultBranch = main
[commit]
\tgpgsign = false
[advice]
\tdetachedHead = false
`;

// Starts the backend with HOME and the XDG folders in a fresh temporary folder, and git set up
// there too (for the backend's git and the test's alike). `root` is that folder: tests make
// their projects below it. `prepare(root, home)`, when given, runs before the backend starts,
// with `home` the backend's HOME, for data the backend must find already there. `reuse` starts it
// over the root of an earlier backend (one that was killed, say).
export async function startBackend({ prepare, reuse } = {}) {
  if (!harnessBinary) throw new Error('QUELT_UI_HARNESS is not set: run through CTest, or point it at quelt_ui_harness');
  const root = reuse ?? (await mkdtemp(join(tmpdir(), 'quelt-ui-')));
  if (prepare) await prepare(root, join(root, 'backend', 'home'));
  const gitconfig = join(root, 'gitconfig');
  await writeFile(gitconfig, GITCONFIG);
  const env = { ...process.env, GIT_CONFIG_GLOBAL: gitconfig, GIT_CONFIG_NOSYSTEM: '1' };
  for (const name of ['GIT_DIR', 'GIT_WORK_TREE', 'GIT_COMMON_DIR', 'GIT_INDEX_FILE']) delete env[name];

  const child = spawn(harnessBinary, ['--home', join(root, 'backend')], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((ok) => child.once('exit', (code, signal) => ok({ code, signal })));
  const lines = createInterface({ input: child.stdout });
  const ready = await new Promise((ok, fail) => {
    lines.once('line', (line) => {
      try {
        ok(JSON.parse(line));
      } catch (e) {
        fail(new Error(`the harness said ${line}`));
      }
    });
    exited.then(({ code, signal }) => fail(new Error(`the harness ended (${code ?? signal}) before it was ready`)));
    child.once('error', fail);
  });
  // Whatever the backend prints later is only for whoever reads the log.
  lines.on('line', (line) => process.stderr.write(`harness: ${line}\n`));

  const url = `http://127.0.0.1:${ready.port}/`;
  const post = async (path, body) => {
    const res = await fetch(url + path, { method: 'POST', body: JSON.stringify({ token: ready.token, ...body }) });
    const text = await res.text();
    if (!res.ok) throw new Error(`${path}: ${res.status} ${text}`);
    return text;
  };

  return {
    url,
    token: ready.token,
    root,
    env,
    // One call as the page would make it: resolves with the result, rejects with the message.
    async invoke(cmd, args = {}) {
      const settled = JSON.parse(await post('invoke', { cmd, args: JSON.stringify(args) }));
      if (!settled.ok) throw settled.error;
      return settled.value;
    },
    // The same from a page of another window ("preview-bar", "preview-page").
    async invokeAs(window, cmd, args = {}) {
      const settled = JSON.parse(await post('invoke', { cmd, args: JSON.stringify(args), window }));
      if (!settled.ok) throw settled.error;
      return settled.value;
    },
    // The next answer of a dialog: kind "folder", "file" or "save" with a path (null: cancelled),
    // or "confirm" with a boolean.
    async answerDialog(kind, answer) {
      await post('harness/dialog', { kind, answer });
    },
    // One event to the pages as the backend would send it.
    async emitEvent(event, payload) {
      await post('harness/emit', { event, payload });
    },
    // The preview window of the headless platform: its recorded requests ("requests"), or a
    // close request ("close") or a page navigation ("navigate", { url }) fired in it.
    async preview(action, more = {}) {
      const text = await post('harness/preview', { action, ...more });
      return action === 'requests' ? JSON.parse(text) : text;
    },
    git(cwd, ...args) {
      return execFileSync('git', args, { cwd, env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    },
    // SIGKILL, as a crash would end it; its root stays for a start with `reuse`.
    async kill() {
      child.kill('SIGKILL');
      await exited;
    },
    async close() {
      child.stdin.end();
      const guard = setTimeout(() => child.kill('SIGKILL'), 10000);
      const { code, signal } = await exited;
      clearTimeout(guard);
      await rm(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      if (code !== 0) throw new Error(`the harness ended with ${code ?? signal}`);
    },
  };
}

// A page of the backend's own build with the bridge in place: calls go to /invoke, and the
// backend's events arrive through /events. Resolves once the event stream is open. `window`
// names the window the page calls from ("preview-bar" with `path` "preview.html" for the
// preview's toolbar), which decides what it may call and hear.
// A port of 127.0.0.1 that was free a moment ago, for a service the test configures.
// Never one of the app's own fixed ports (near 45913 and the DevTools ports near 49813), which
// the app refuses as a tunnel target or takes itself.
export async function freePort() {
  for (;;) {
    const port = await new Promise((ok, fail) => {
      const server = createTcpServer();
      server.once('error', fail);
      server.listen(0, '127.0.0.1', () => {
        const { port } = server.address();
        server.close(() => ok(port));
      });
    });
    if (!((port >= 45900 && port < 46000) || (port >= 49800 && port < 49900))) return port;
  }
}

export async function openRealShell(browser, backend, { window = 'main', path = '', viewport } = {}) {
  const page = await browser.newPage({ viewport: viewport ?? { width: 1440, height: 900 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  const bridge = (await readFile(bridgePath, 'utf8')).replace('__QUELT_BRIDGE_TOKEN__', backend.token);
  // Each call carries the page's id and its place, so the backend takes them in the order made.
  const shim = `(() => {
    const page = Math.random().toString(36).slice(2) + Date.now().toString(36);
    let seq = 0;
    const post = (m) =>
      fetch('/invoke', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ ...m, window: ${JSON.stringify(window)}, page, seq: seq++ }) })
        .then((r) => (r.ok ? r.text() : r.text().then((t) => Promise.reject(t))));
    window.webkit = { messageHandlers: { quelt: { postMessage: post } } };
    const events = new EventSource('/events?token=${backend.token}&window=${encodeURIComponent(window)}');
    events.onopen = () => { window.__queltEventsOpen = true; };
    events.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (window.__QUELT_IPC__) window.__QUELT_IPC__.deliver(m.event, m.payload);
    };
  })();`;
  await page.addInitScript({ content: `${shim}\n${bridge}` });
  await page.goto(backend.url + path);
  await page.waitForFunction(() => window.__queltEventsOpen === true);
  return { page, errors };
}

// Runs `work(backend, openPage)` against a backend of its own, started from an empty
// configuration; `openPage()` opens the shell on it (then awaits `ready(page)` when given). Pages
// and backend are closed afterwards, whatever happens.
export async function withBackend(browser, work, { ready } = {}) {
  const backend = await startBackend();
  const pages = [];
  try {
    await work(backend, async () => {
      const opened = await openRealShell(browser, backend);
      opened.page.setDefaultTimeout(15000);
      pages.push(opened.page);
      if (ready) await ready(opened.page);
      return opened;
    });
  } finally {
    for (const page of pages) await page.close();
    await backend.close();
  }
}


// Rules that fail whatever impact axe-core gives them: faults found once and mended.
const A11Y_ALWAYS = new Set(['aria-allowed-role']);

// The serious and critical findings of axe-core on what the page shows now (and those of
// A11Y_ALWAYS), one line per element ("rule: element — what is wrong"); `exclude` takes
// selectors of parts not to check.
export async function a11yFindings(page, { exclude = [] } = {}) {
  // Legacy mode runs in the page itself: the walks open pages straight from the browser, without
  // a context of their own, for which the default mode cannot open its helper page.
  let builder = new AxeBuilder({ page }).setLegacyMode(true);
  for (const selector of exclude) builder = builder.exclude(selector);
  const { violations } = await builder.analyze();
  return violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical' || A11Y_ALWAYS.has(v.id))
    .flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} — ${n.failureSummary?.replace(/\s+/g, ' ')}`));
}

// Fails on any serious or critical axe-core finding; `where` names the page in the message.
export async function checkA11y(page, where = page.url(), options = {}) {
  const found = await a11yFindings(page, options);
  if (found.length) throw new Error(`accessibility faults on ${where}:\n${found.join('\n')}`);
}

// Shows the page in `theme` ('light' or 'dark') as the theme setting would, without asking the
// backend: both the window and the phone page key their colours on this attribute. Transitions are
// held still meanwhile, so that axe-core reads the colours the theme ends on.
async function showTheme(page, theme) {
  await page.evaluate((t) => {
    let still = document.getElementById('a11y-still');
    if (!still) {
      still = document.createElement('style');
      still.id = 'a11y-still';
      still.textContent = '*, *::before, *::after { transition: none !important; }';
      document.head.append(still);
    }
    if (t === null) {
      delete document.documentElement.dataset.theme;
    } else {
      document.documentElement.dataset.theme = t;
    }
    return new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
  }, theme);
}

// Fails on any serious or critical axe-core finding on what the page shows now, in its theme and
// then in the other one; the page is left in the theme it had.
export async function checkA11yThemes(page, where = page.url(), options = {}) {
  const had = await page.evaluate(() => document.documentElement.dataset.theme ?? null);
  const shown = had ?? (await page.evaluate(() => (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light')));
  const other = shown === 'dark' ? 'light' : 'dark';
  try {
    await showTheme(page, shown);
    await checkA11y(page, `${where} (${shown})`, options);
    await showTheme(page, other);
    await checkA11y(page, `${where} (${other})`, options);
  } finally {
    if (!page.isClosed()) {
      await showTheme(page, had);
      await page.evaluate(() => document.getElementById('a11y-still')?.remove());
    }
  }
}

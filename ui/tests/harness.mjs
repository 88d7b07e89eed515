// Serves a ui build on loopback and opens it in Debian's Chromium with the real page half of the
// bridge (bridge.js) talking to a fake backend instead of the window layer.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { extname, join, normalize, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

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
// the error text. Calls are recorded as the native side would see them.
export function fakeBackend(commands = {}) {
  const calls = [];
  const waiters = [];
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
      return JSON.stringify({ ok: true, value: value === undefined ? null : value });
    } catch (error) {
      return JSON.stringify({ ok: false, error: String(error) });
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

// The window layer's event delivery: payload as JSON text.
export async function emit(page, name, payload) {
  await page.evaluate(([n, p]) => window.__QUELT_IPC__.deliver(n, p), [name, JSON.stringify(payload)]);
}

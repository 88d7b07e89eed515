// The element picker in headless Chromium on a small fixture page, reporting to a stand-in of the
// hook server's two routes on another port (so the browser's CORS rules apply as in the preview).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const TOKEN = 'picker-token-1234';
const HEAD = '<div id="h">';

const FIXTURE = `<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; height: 3000px; font: 16px sans-serif; }
#under, #cover { position: absolute; left: 0; top: 400px; width: 300px; height: 100px; }
#cover { background: rgba(0, 0, 0, 0.1); }
</style></head><body>
<main><section class="card wide a b c">first</section><section class="card wide"><button class="primary" onclick="window.__clicked = true">Go</button></section></main>
<div id="we:ird.id">odd id</div>
<div id="anc"><p><span class="k">inside</span></p></div>
<svg class="icon" width="20" height="20"><circle class="dot" cx="10" cy="10" r="10"></circle></svg>
<p class="one two three four five">five classes</p>
<div id="t"></div><div id="t2"></div><div id="h"></div><div id="styled">styled</div>
<div id="under">under</div><div id="cover"></div>
<script>
  document.getElementById('t').textContent = 'a'.repeat(299) + '\\u{1F600}' + 'b'.repeat(200);
  document.getElementById('t2').textContent = 'a'.repeat(298) + '\\u{1F600}' + 'b'.repeat(10);
  document.getElementById('h').textContent = 'x'.repeat(1400 - ${HEAD.length} - 1) + '\\u{1F600}' + 'y'.repeat(5000);
</script>
</body></html>`;

// What the page did, in order: console messages of the picker and its requests.
const RECORDER = `(() => {
  window.__seq = [];
  const log = console.log.bind(console);
  console.log = (...a) => { if (String(a[0]).startsWith('__QUELT_')) window.__seq.push('log ' + a[0]); log(...a); };
  const send = window.fetch.bind(window);
  window.fetch = (url, init) => { window.__seq.push('fetch ' + new URL(url).pathname); return send(url, init); };
})();`;

let pages;
let hook;
let browser;
let script;
const received = [];

before(async () => {
  pages = createServer((req, res) => res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(FIXTURE));
  // Answers as the hook server's routes do.
  hook = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      received.push({ method: req.method, path: url.pathname, token: url.searchParams.get('token'), type: req.headers['content-type'] ?? null, body });
      if (req.method === 'OPTIONS') {
        res.writeHead(204, {
          'Access-Control-Allow-Origin': '*',
          'Access-Control-Allow-Methods': 'POST, OPTIONS',
          'Access-Control-Allow-Headers': 'Content-Type',
        });
        return res.end();
      }
      res.writeHead(200, { 'content-type': 'text/plain; charset=UTF-8', 'Access-Control-Allow-Origin': '*' }).end('ok');
    });
  });
  await new Promise((ok) => pages.listen(0, '127.0.0.1', ok));
  await new Promise((ok) => hook.listen(0, '127.0.0.1', ok));
  const template = await readFile(join(here, '..', '..', 'src', 'preview', 'picker.js'), 'utf8');
  script = template.replaceAll('__HOOK_PORT__', String(hook.address().port)).replaceAll('__PICKER_TOKEN__', TOKEN);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await new Promise((ok) => pages.close(ok));
  await new Promise((ok) => hook.close(ok));
});

async function fixture({ clock = false } = {}) {
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  if (clock) await page.clock.install();
  await page.addInitScript({ content: RECORDER });
  await page.goto(`http://127.0.0.1:${pages.address().port}/`);
  return page;
}

const seq = (page) => page.evaluate(() => window.__seq);
const pickerOn = (page) => page.evaluate(script);
const exists = (page, id) => page.evaluate((i) => document.getElementById(i) !== null, id);
const under = (page, id) => page.evaluate((i) => document.getElementById(i)?.parentElement === document.documentElement, id);

async function centre(page, selector) {
  const box = await page.locator(selector).first().boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
}

// Switches the picker on, clicks the element's centre (Alt held when asked) and returns the pick.
async function pickAt(page, selector, { alt = false } = {}) {
  await pickerOn(page);
  const before = (await seq(page)).length;
  const [x, y] = await centre(page, selector);
  await page.mouse.move(x, y);
  if (alt) await page.keyboard.down('Alt');
  await page.mouse.click(x, y);
  if (alt) await page.keyboard.up('Alt');
  const line = (await seq(page)).slice(before).find((l) => l.startsWith('log __QUELT_PICK__'));
  assert.ok(line, `no pick at ${selector}`);
  return JSON.parse(line.slice('log __QUELT_PICK__'.length));
}

async function waitForRequests(count) {
  for (let i = 0; i < 100 && received.length < count; i++) await new Promise((ok) => setTimeout(ok, 50));
}

test('two evaluations install one picker, enabled once', async () => {
  const page = await fixture();
  await pickerOn(page);
  await pickerOn(page);
  assert.deepEqual(await seq(page), ['log __QUELT_PICK_ON__']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#__quelt_pick_bar__').length), 1);
  assert.equal(await page.evaluate(() => window.__queltPicker.isEnabled()), true);
  assert.equal(await under(page, '__quelt_pick_bar__'), true);
  assert.equal(await page.evaluate(() => document.body.style.cursor), 'crosshair');
  await page.close();
});

test('selectors: ids, escaping, class and part limits, SVG, nth-of-type', async () => {
  const page = await fixture();
  const cases = [
    ['button.primary', 'body > main > section.card.wide:nth-of-type(2) > button.primary'],
    ['section.a', 'body > main > section.card.wide.a:nth-of-type(1)'],
    ['[id="we:ird.id"]', '#we\\:ird\\.id'],
    ['span.k', '#anc > p > span.k'],
    ['circle', 'body > svg > circle'],
    ['p.five', 'body > p.one.two.three'],
  ];
  for (const [at, want] of cases) assert.equal((await pickAt(page, at)).selector, want, at);
  // Six parts at most, counted from the element up.
  await page.evaluate(() => {
    let el = document.body;
    for (let i = 0; i < 8; i++) el = el.appendChild(document.createElement('i'));
    el.textContent = 'deep';
    el.style.display = 'block';
  });
  assert.equal((await pickAt(page, 'text=deep')).selector, 'i > i > i > i > i > i');
  await page.close();
});

test('text and html are cut in UTF-16 units, never inside a surrogate pair', async () => {
  const page = await fixture();
  const cut = await pickAt(page, '#t');
  assert.equal(cut.text, 'a'.repeat(299));
  const whole = await pickAt(page, '#t2');
  assert.equal(whole.text, 'a'.repeat(298) + '\u{1F600}');
  const html = await pickAt(page, '#h');
  assert.equal(html.html, HEAD + 'x'.repeat(1400 - HEAD.length - 1));
  // What the hook server reads back is whole: no lone surrogate escape in the posted text.
  await waitForRequests(1);
  for (const r of received.filter((r) => r.method === 'POST' && r.path === '/quelt-design')) {
    assert.doesNotMatch(r.body, /\\ud83d(?!\\ude00)/i);
    JSON.parse(r.body);
  }
  await page.close();
});

test('a pick carries the styles left after the defaults, the rectangle in page coordinates and the page', async () => {
  const page = await fixture();
  await page.evaluate(() => window.scrollTo(0, 50));
  const pick = await pickAt(page, '#styled');
  assert.match(pick.styles, /^display: block; /);
  assert.doesNotMatch(pick.styles, /position:|z-index:|gap:|margin:|padding:/);
  assert.match(pick.styles, /font-size: 16px/);
  const box = await page.locator('#styled').boundingBox();
  assert.equal(pick.rect.y, box.y + 50);
  assert.equal(pick.rect.h, box.height);
  assert.equal(pick.tag, 'div');
  assert.equal(pick.url, page.url());
  assert.equal(pick.dpr, 1);
  assert.match(pick.id, /^[0-9a-z]+$/);
  await page.close();
});

test('overlays hang on the root element and go with the picker; the layer hint comes once per period', async () => {
  const page = await fixture();
  await pickerOn(page);
  // An ancestor chain alone gives no hint.
  await page.mouse.move(...(await centre(page, 'span.k')));
  assert.equal(await under(page, '__quelt_pick_hl__'), true);
  assert.equal(await under(page, '__quelt_pick_tip__'), true);
  assert.equal(await exists(page, '__quelt_pick_toast__'), false);
  // Covered by a positioned element that is not its ancestor: the hint, once.
  const [x, y] = await centre(page, '#cover');
  await page.mouse.move(x, y);
  assert.equal(await page.locator('#__quelt_pick_toast__').textContent(), '此处叠了 4 层元素：滚轮切换层级 · Alt+点击选父级');
  assert.equal(await under(page, '__quelt_pick_toast__'), true);
  await page.mouse.move(5, 5);
  await page.mouse.move(x, y);
  assert.equal(await exists(page, '__quelt_pick_toast__'), false);
  assert.match(await page.locator('#__quelt_pick_tip__').textContent(), /^div 300x100 · 1\/4$/);

  // The wheel steps through the layers without scrolling; with Alt the page scrolls.
  await page.mouse.wheel(0, 100);
  await page.waitForFunction(() => /2\/4$/.test(document.getElementById('__quelt_pick_tip__').textContent));
  assert.equal(await page.evaluate(() => window.scrollY), 0);
  await page.mouse.wheel(0, -300);
  await page.waitForFunction(() => /1\/4$/.test(document.getElementById('__quelt_pick_tip__').textContent));
  await page.keyboard.down('Alt');
  await page.mouse.wheel(0, 200);
  await page.keyboard.up('Alt');
  await page.waitForFunction(() => window.scrollY > 0);

  await page.keyboard.press('Escape');
  for (const id of ['__quelt_pick_hl__', '__quelt_pick_tip__', '__quelt_pick_bar__', '__quelt_pick_toast__']) {
    assert.equal(await exists(page, id), false, id);
  }
  // A new period offers the hint again (once the wheel's smooth scroll has come to rest).
  await page.evaluate(async () => {
    const rest = () => new Promise((ok) => setTimeout(ok, 150));
    for (let last = -1; last !== window.scrollY; await rest()) last = window.scrollY;
    window.scrollTo(0, 0);
  });
  await page.waitForFunction(() => window.scrollY === 0);
  await pickerOn(page);
  await page.mouse.move(5, 5);
  await page.mouse.move(x, y);
  assert.equal(await exists(page, '__quelt_pick_toast__'), true);
  await page.close();
});

test('Alt+click takes the parent; a click before any move takes its target; Escape leaves no listener', async () => {
  const page = await fixture();
  assert.equal((await pickAt(page, 'span.k', { alt: true })).tag, 'p');
  assert.equal(await exists(page, '__quelt_pick_done__'), true);
  assert.equal(await page.locator('#__quelt_pick_done__').textContent(), '已抓取 <p>，点选模式已退出，请回主窗口确认发送');

  await pickerOn(page);
  assert.equal(await exists(page, '__quelt_pick_done__'), false);
  const before = (await seq(page)).length;
  await page.evaluate(() => document.querySelector('.primary').click());
  const line = (await seq(page)).slice(before).find((l) => l.startsWith('log __QUELT_PICK__'));
  assert.equal(JSON.parse(line.slice('log __QUELT_PICK__'.length)).tag, 'button');
  assert.equal(await page.evaluate(() => window.__clicked === true), false);

  await pickerOn(page);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.__queltPicker.isEnabled()), false);
  assert.equal(await page.evaluate(() => document.body.style.cursor), '');
  const count = (await seq(page)).length;
  await page.locator('.primary').click();
  assert.equal(await page.evaluate(() => window.__clicked === true), true);
  assert.equal((await seq(page)).length, count);
  await page.close();
});

test('each report goes to the console first, then by POST carrying the token; only the pick asks first', async () => {
  received.length = 0;
  const page = await fixture();
  await pickAt(page, 'span.k');
  const reports = (await seq(page)).filter((l) => l !== 'log __QUELT_PICK_ON__').map((l) => (l.startsWith('log __QUELT_PICK__') ? 'log __QUELT_PICK__' : l));
  assert.deepEqual(reports, ['log __QUELT_PICK__', 'fetch /quelt-design', 'log __QUELT_PICK_OFF__', 'fetch /quelt-design-off']);
  await waitForRequests(3);
  const seen = received.map((r) => `${r.method} ${r.path} ${r.token} ${r.type}`);
  assert.deepEqual(seen.sort(), [
    `OPTIONS /quelt-design ${TOKEN} null`,
    `POST /quelt-design ${TOKEN} application/json`,
    `POST /quelt-design-off ${TOKEN} null`,
  ]);
  const off = received.find((r) => r.path === '/quelt-design-off');
  assert.equal(off.body, '');
  await page.close();
});

test('the layer hint goes after 6 s, the completion notice after 2.5 s', async () => {
  const page = await fixture({ clock: true });
  await pickerOn(page);
  const [x, y] = await centre(page, '#cover');
  await page.mouse.move(x, y);
  assert.equal(await exists(page, '__quelt_pick_toast__'), true);
  await page.clock.runFor(5900);
  assert.equal(await exists(page, '__quelt_pick_toast__'), true);
  await page.clock.runFor(200);
  assert.equal(await exists(page, '__quelt_pick_toast__'), false);

  await page.mouse.click(x, y);
  assert.equal(await exists(page, '__quelt_pick_done__'), true);
  await page.clock.runFor(2400);
  assert.equal(await exists(page, '__quelt_pick_done__'), true);
  await page.clock.runFor(200);
  assert.equal(await exists(page, '__quelt_pick_done__'), false);
  await page.close();
});

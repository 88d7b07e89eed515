// A phone's requests through the relay, against the real backend, the stand-in agy and the tests'
// relay stand-in: the page opened from the pairing link attaches to the desktop's tab, mirrors its
// output, types a line the desktop shows, sends a picture whose path lands in the prompt, leaves
// the tab (the desktop terminal is its own again) and edits a project file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { harnessBinary, launchBrowser, openRealShell, startBackend } from './harness.mjs';

process.env.QUELT_STANDIN_ECHO = '1';

const here = dirname(fileURLToPath(import.meta.url));
const STANDIN_AGY = join(here, '..', '..', 'tests', 'fixtures', 'bin', 'agy');
const standin = process.env.QUELT_RELAY_STANDIN || (harnessBinary && join(dirname(harnessBinary), 'tests', 'quelt_relay_standin'));
const phonePage = process.env.QUELT_MOBILE_PAGE || (harnessBinary && join(dirname(harnessBinary), 'mobile-dist', 'mobile.html'));
const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';

// The smallest PNG: one transparent pixel.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

let browser;
let relay;
let relayPort;

before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  relay = spawn(standin, [phonePage], { stdio: ['pipe', 'pipe', 'inherit'] });
  relayPort = await new Promise((ok, fail) => {
    relay.once('error', fail);
    createInterface({ input: relay.stdout }).once('line', (line) => ok(Number(line.split(' ')[1])));
  });
});

after(async () => {
  await browser?.close();
  relay?.stdin.end();
});

async function until(check, what) {
  for (let i = 0; i < 300; i++) {
    const got = await check();
    if (got) return got;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  throw new Error(`never came: ${what}`);
}

// The phone terminal's text with wrapped rows joined (a path is wider than a phone's screen).
function waitForScreen(page, text) {
  return page.waitForFunction((t) => {
    const buffer = window.queltMobile.term.buffer.active;
    let all = '';
    for (let i = 0; i < buffer.length; i++) {
      const line = buffer.getLine(i);
      all += (line.isWrapped ? '' : '\n') + line.translateToString(!buffer.getLine(i + 1)?.isWrapped);
    }
    return all.includes(t);
  }, text);
}

test('through the relay a phone mirrors and drives a tab, sends a picture, leaves, and edits a file', { skip }, async () => {
  const backend = await startBackend();
  let desktop;
  let phone;
  try {
    const project = join(realpathSync(backend.root), 'proj');
    mkdirSync(project);
    writeFileSync(join(project, 'notes.txt'), 'one\ntwo\n');
    await backend.invoke('add_project', { path: project });
    const config = await backend.invoke('get_config');
    await backend.invoke('update_settings', {
      settings: {
        ...config.settings,
        agyPath: STANDIN_AGY,
        mobileFsEnabled: true,
        mobileRelayEnabled: true,
        mobileRelayUrl: `ws://127.0.0.1:${relayPort}/`,
      },
    });
    await until(async () => (await backend.invoke('mobile_status')).relayOnline, 'the relay link');

    desktop = (await openRealShell(browser, backend)).page;
    desktop.setDefaultTimeout(15000);
    await desktop.locator('.project', { hasText: 'proj' }).click();
    await desktop.getByRole('button', { name: '新建 agy' }).click();
    const view = desktop.locator('.terminal-view:visible');
    await view.locator('.xterm-rows', { hasText: 'ready' }).waitFor();
    const tabId = await view.getAttribute('data-tab');

    phone = await browser.newPage({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
    phone.setDefaultTimeout(15000);
    const sent = [];
    const frames = [];
    const errors = [];
    phone.on('pageerror', (e) => errors.push(e));
    phone.on('websocket', (ws) => {
      ws.on('framesent', ({ payload }) => sent.push(JSON.parse(payload)));
      ws.on('framereceived', ({ payload }) => frames.push(JSON.parse(payload)));
    });
    await phone.goto(await backend.invoke('mobile_relay_pairing_url'));

    // Attach: the tab's output on the phone, and the desktop marks the tab as viewed by a phone.
    await phone.locator(`.row[data-tab="${tabId}"]`).click();
    await phone.locator('#termView').waitFor();
    await waitForScreen(phone, 'ready');
    await view.locator('.terminal-phone', { hasText: '手机正在查看' }).waitFor();
    assert.ok(frames.some((f) => f.type === 'data' && f.tabId === tabId));

    // A typed line reaches the desktop's terminal, and its echo comes back to the phone.
    await phone.locator('#termInput').fill('relay hello');
    await phone.locator('#termInput').press('Enter');
    await view.locator('.xterm-rows', { hasText: 'echo:relay hello' }).waitFor();
    await waitForScreen(phone, 'echo:relay hello');

    // A picture: saved by the desktop, its quoted path typed into the prompt before the answer.
    await phone.getByRole('button', { name: '指令' }).click();
    const [chooser] = await Promise.all([phone.waitForEvent('filechooser'), phone.getByRole('button', { name: '发图片' }).click()]);
    await chooser.setFiles({ name: 'dot.png', mimeType: 'image/png', buffer: PIXEL });
    await phone.getByText('图片已发到会话输入行，补一句说明再回车').waitFor();
    const saved = (await until(() => frames.find((f) => f.type === 'imageOk'), 'imageOk')).path;
    assert.match(saved, /\/mobile-\d+(-\d+)?\.(png|jpg)$/);
    await phone.locator('#termInput').fill('看图');
    await phone.locator('#termInput').press('Enter');
    await waitForScreen(phone, `echo:"${saved}" 看图`);

    // Leaving the tab detaches it; the last phone gone, the desktop terminal is refitted to its own view.
    await phone.getByRole('button', { name: '‹' }).click();
    await until(() => sent.some((f) => f.type === 'detach' && f.tabId === tabId), 'the detach');
    await until(async () => (await view.getAttribute('data-phone')) === null, 'the refit');
    assert.equal(await view.locator('.terminal-phone').count(), 0);

    // The file manager, switched on: a project file edited and saved from the phone.
    await phone.getByRole('button', { name: '文件' }).click();
    const files = phone.locator('#filesView');
    const steps = ['/', ...project.split('/').filter(Boolean).map((_, i, parts) => '/' + parts.slice(0, i + 1).join('/'))];
    for (const step of steps) await files.locator(`.row[data-path="${step}"]`).click();
    const notes = files.locator(`.row[data-path="${project}/notes.txt"]`);
    await notes.getByRole('button', { name: '⋯' }).click();
    await phone.locator('#modal').getByRole('button', { name: '编辑' }).click();
    const area = phone.locator('#editArea:not([disabled])');
    await area.waitFor();
    assert.equal(await area.inputValue(), 'one\ntwo\n');
    await area.fill('edited through the relay\n');
    await phone.locator('#editview').getByRole('button', { name: '保存' }).click();
    await phone.locator('#toast', { hasText: '已保存' }).waitFor();
    assert.equal(readFileSync(join(project, 'notes.txt'), 'utf8'), 'edited through the relay\n');
    assert.deepEqual(errors, []);
  } finally {
    await phone?.close();
    await desktop?.close();
    await backend.close();
  }
});

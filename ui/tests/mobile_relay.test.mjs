// The phone gateway through the relay, against the real backend and the tests' relay stand-in:
// relay mode switched on in 移动端 shows 中继在线 and a pairing link; the link, opened in a
// browser page, gets the relay's page (the real phone page), which registers as the guest and
// pairs; the phone is counted; unpairing drops it and brings a new token and link. A saved relay
// entry connects the same way and follows the desktop's side going offline and back. The page
// from the pairing link mirrors and drives a tab, sends a picture, leaves it and edits a file. A
// relay that cannot be reached says why; an address that is no WebSocket address is not saved.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkA11yThemes, launchBrowser, harnessBinary, openRealShell, startBackend, withBackend as withRealBackend } from './harness.mjs';

const standin = process.env.QUELT_RELAY_STANDIN || (harnessBinary && join(dirname(harnessBinary), 'tests', 'quelt_relay_standin'));
const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';

// The phone page the desktop carries, as the build leaves it; the relay serves it at the pairing
// address, as the real relay does.
const phonePage = process.env.QUELT_MOBILE_PAGE || (harnessBinary && join(dirname(harnessBinary), 'mobile-dist', 'mobile.html'));
const LIST_HEADING = '活动会话（点击进入实时镜像）';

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

const withBackend = (work) =>
  withRealBackend(browser, work, {
    ready: (page) => page.locator('.status-bar', { hasText: '配置已加载' }).waitFor(),
  });

test('relay mode pairs a phone through the copied link, counts it, and unpairing drops it', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const { page, errors } = await openPage();
    await page.locator('.sidebar-settings').click();
    const relayUrl = `ws://127.0.0.1:${relayPort}/`;
    await page.locator('#setting-mobileRelayUrl').fill(relayUrl);
    await page.locator('#setting-mobileRelayEnabled').setChecked(true);
    await page.getByRole('button', { name: '保存设置' }).click();
    await page.locator('.settings-page .save-ok').waitFor();

    const panel = page.getByLabel('手机连接');
    await panel.locator('.mobile-relay-state', { hasText: '中继在线' }).waitFor();
    // The link carries the token: hidden until asked for.
    assert.doesNotMatch(await panel.locator('.mobile-pairing-url').innerText(), /token=/);
    await panel.getByRole('button', { name: '复制链接' }).click();
    await panel.getByText('配对链接已复制', { exact: false }).waitFor();
    await checkA11yThemes(page, '设置 with the relay online');
    const link = await backend.invoke('clipboard_get_text');
    const status = await backend.invoke('mobile_status');
    assert.equal(link, `http://127.0.0.1:${relayPort}/?room=${status.relayRoom}&token=${status.token}`);
    assert.equal(await panel.locator('.mobile-count').innerText(), '0');

    const phone = await browser.newPage({ viewport: { width: 390, height: 844 } });
    phone.setDefaultTimeout(15000);
    const phoneErrors = [];
    phone.on('pageerror', (e) => phoneErrors.push(e));
    try {
      await phone.goto(link);
      await phone.getByText(LIST_HEADING).waitFor();
      await panel.locator('.mobile-count', { hasText: '1' }).waitFor();

      await panel.getByRole('button', { name: '解除配对' }).click();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), '确认解除配对');
      await page.keyboard.press('Enter');
      await panel.locator('.mobile-count', { hasText: '0' }).waitFor();
      // The desktop left the old room: the page waits for it there rather than drop its view.
      await phone.locator('#bar', { hasText: '电脑端已离线' }).waitFor();
      const after = await backend.invoke('mobile_status');
      assert.notEqual(after.token, status.token);
      assert.equal(await panel.locator('.mobile-token').innerText(), after.token);
      // The links come back under the new pairing, and the shown link is the new one.
      await panel.locator('.mobile-relay-state', { hasText: '中继在线' }).waitFor();
      await panel.locator('.mobile-pairing-url', { hasText: `token=${after.token}` }).waitFor();
    } finally {
      await phone.close();
    }
    assert.deepEqual(phoneErrors, []);
    assert.deepEqual(errors, []);
  });
});

test('a relay that cannot be reached shows 中继未连接 and an empty address no link', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const { page, errors } = await openPage();
    await page.locator('.sidebar-settings').click();
    // A port nobody listens on: every attempt fails and the panel says so.
    await page.locator('#setting-mobileRelayUrl').fill('ws://127.0.0.1:1/');
    await page.locator('#setting-mobileRelayEnabled').setChecked(true);
    await page.getByRole('button', { name: '保存设置' }).click();
    await page.locator('.settings-page .save-ok').waitFor();
    const panel = page.getByLabel('手机连接');
    await panel.locator('.mobile-relay-state', { hasText: '中继未连接' }).waitFor();
    // Why, in the link's own words rather than on the desktop's standard error alone.
    const reason = panel.getByLabel('中继未连接的原因');
    await reason.waitFor();
    await checkA11yThemes(page, '设置 with the relay unreachable');
    assert.match(await reason.innerText(), /^WebSocket .+/);
    const status = await backend.invoke('mobile_status');
    assert.equal(status.relayError, await reason.innerText());
    assert.equal(await backend.invoke('mobile_relay_pairing_url'), `http://127.0.0.1:1/?room=${status.relayRoom}&token=${status.token}`);

    await page.locator('#setting-mobileRelayUrl').fill('   ');
    await page.getByRole('button', { name: '保存设置' }).click();
    await panel.getByText('填写中继服务器地址并保存后生成配对链接', { exact: false }).waitFor();
    assert.equal(await panel.locator('.mobile-pairing-url').count(), 0);
    assert.deepEqual(errors, []);
  });
});

test('a relay address without ws:// or wss:// is refused on save and gives no pairing link', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const { page, errors } = await openPage();
    await page.locator('.sidebar-settings').click();
    await page.locator('#setting-mobileRelayUrl').fill('relay.example.invalid');
    await page.locator('#setting-mobileRelayEnabled').setChecked(true);
    await page.getByRole('button', { name: '保存设置' }).click();
    await page.locator('.settings-footer', { hasText: '中继服务器地址必须以 ws:// 或 wss:// 开头' }).waitFor();
    assert.equal(await page.locator('.settings-page .save-ok').count(), 0);
    const config = await backend.invoke('get_config');
    assert.equal(config.settings.mobileRelayUrl, '');
    assert.equal(config.settings.mobileRelayEnabled, false);
    assert.equal(await backend.invoke('mobile_relay_pairing_url'), '');
    assert.deepEqual(errors, []);
  });
});

// Polls the backend until `check(status)` holds.
async function statusUntil(backend, check) {
  for (let i = 0; i < 200; i++) {
    const status = await backend.invoke('mobile_status');
    if (check(status)) return status;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  throw new Error('mobile_status never got there');
}

test('a saved relay entry connects through the relay and follows the desktop going offline and back', { skip }, async () => {
  const backend = await startBackend();
  const phone = await browser.newPage({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  phone.setDefaultTimeout(15000);
  const errors = [];
  const sockets = [];
  const sent = [];
  const got = [];
  phone.on('pageerror', (e) => errors.push(e));
  phone.on('websocket', (ws) => {
    sockets.push(ws.url());
    ws.on('framesent', ({ payload }) => sent.push(JSON.parse(payload)));
    ws.on('framereceived', ({ payload }) => got.push(JSON.parse(payload)));
  });
  try {
    const config = await backend.invoke('get_config');
    const relayOn = (on) =>
      backend.invoke('update_settings', {
        settings: { ...config.settings, mobileRelayEnabled: on, mobileRelayUrl: `ws://127.0.0.1:${relayPort}/` },
      });
    await relayOn(true);
    const { relayRoom, token } = await statusUntil(backend, (s) => s.relayOnline);
    await backend.invoke('mobile_publish_sessions', {
      sessions: [{ tabId: 'tab-r', sessionId: '', projectPath: '/tmp/p', title: '中继那边的会话', status: 'idle', model: '', worktreePath: '', worktreeBranch: '' }],
    });

    // The page from the relay's own address, with no link: the entry is typed in and saved.
    await phone.goto(`http://127.0.0.1:${relayPort}/`);
    await phone.getByRole('button', { name: '中继（外网）' }).click();
    await phone.locator('#connName').fill('外网');
    await phone.locator('#connAddr').fill(`http://127.0.0.1:${relayPort}`);
    await phone.locator('#connRoom').fill(relayRoom);
    await phone.locator('#connToken').fill(token);
    await phone.getByRole('button', { name: '保存并连接' }).click();
    await phone.getByText(LIST_HEADING).waitFor();
    await phone.getByText('中继那边的会话').waitFor();
    assert.deepEqual(sent.slice(0, 2), [
      { type: 'register', role: 'guest', room: relayRoom, token },
      { type: 'hello', token },
    ]);
    assert.deepEqual(got.slice(0, 3).map((f) => f.type), ['registered', 'peer-online', 'ok']);
    await statusUntil(backend, (s) => s.connCount === 1);

    // The desktop's side leaves the room: the page says so and keeps its connection to the relay.
    await relayOn(false);
    await phone.locator('#bar', { hasText: '电脑端已离线，等待其上线…' }).waitFor();
    const hellos = sent.filter((f) => f.type === 'hello').length;
    await relayOn(true);
    // Back online: a fresh hello on the same socket, the list asked again, the bar gone.
    await phone.waitForFunction(() => document.getElementById('bar').hidden);
    assert.equal(sent.filter((f) => f.type === 'hello').length, hellos + 1);
    assert.equal(sent.filter((f) => f.type === 'register').length, 1);
    await phone.getByText('中继那边的会话').waitFor();
    await statusUntil(backend, (s) => s.connCount === 1);
    assert.equal(new Set(sockets).size, 1);
    assert.equal(sockets[0], `ws://127.0.0.1:${relayPort}/`);
    assert.deepEqual(errors, []);
  } finally {
    await phone.close();
    await backend.close();
  }
});

// The walk of a tab: the stand-in agy echoes each line it is given.
process.env.QUELT_STANDIN_ECHO = '1';
const STANDIN_AGY = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fixtures', 'bin', 'agy');
// The smallest PNG: one transparent pixel.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

async function until(check, what) {
  for (let i = 0; i < 300; i++) {
    const got = await check();
    if (got) return got;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  throw new Error(`never came: ${what}`);
}

// What the tab's data frames carried to the phone, as text.
const screen = (frames, tabId) =>
  Buffer.concat(frames.filter((f) => f.type === 'data' && f.tabId === tabId).map((f) => Buffer.from(f.data, 'base64'))).toString('utf8');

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
    await until(() => screen(frames, tabId).includes('ready'), 'the tail on the phone');
    await view.locator('.terminal-phone', { hasText: '手机正在查看' }).waitFor();
    assert.ok(frames.some((f) => f.type === 'data' && f.tabId === tabId));

    // A typed line reaches the desktop's terminal, and its echo comes back to the phone.
    await phone.locator('#termInput').fill('relay hello');
    await phone.locator('#termInput').press('Enter');
    await view.locator('.xterm-rows', { hasText: 'echo:relay hello' }).waitFor();
    await until(() => screen(frames, tabId).includes('echo:relay hello'), 'the echo on the phone');

    // A picture: saved by the desktop, its quoted path typed into the prompt before the answer.
    await phone.getByRole('button', { name: '指令' }).click();
    const [chooser] = await Promise.all([phone.waitForEvent('filechooser'), phone.getByRole('button', { name: '发图片' }).click()]);
    await chooser.setFiles({ name: 'dot.png', mimeType: 'image/png', buffer: PIXEL });
    await phone.getByText('图片已发到会话输入行，补一句说明再回车').waitFor();
    const saved = (await until(() => frames.find((f) => f.type === 'imageOk'), 'imageOk')).path;
    assert.match(saved, /\/mobile-\d+(-\d+)?\.(png|jpg)$/);
    await phone.locator('#termInput').fill('看图');
    await phone.locator('#termInput').press('Enter');
    await view.locator('.xterm-rows', { hasText: `echo:"${saved}" 看图` }).waitFor();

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

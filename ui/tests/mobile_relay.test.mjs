// The phone gateway through the relay, against the real backend and the tests' relay stand-in:
// relay mode switched on in 移动端 shows 中继在线 and a pairing link; the link, opened in a
// browser page, gets the relay's page (the real phone page), which registers as the guest and
// pairs; the phone is counted; unpairing drops it and brings a new token and link. A saved relay
// entry connects the same way and follows the desktop's side going offline and back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { launchBrowser, harnessBinary, startBackend, withBackend as withRealBackend } from './harness.mjs';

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
    const status = await backend.invoke('mobile_status');
    assert.equal(await backend.invoke('mobile_relay_pairing_url'), `http://127.0.0.1:1/?room=${status.relayRoom}&token=${status.token}`);

    await page.locator('#setting-mobileRelayUrl').fill('   ');
    await page.getByRole('button', { name: '保存设置' }).click();
    await panel.getByText('填写中继服务器地址并保存后生成配对链接', { exact: false }).waitFor();
    assert.equal(await panel.locator('.mobile-pairing-url').count(), 0);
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

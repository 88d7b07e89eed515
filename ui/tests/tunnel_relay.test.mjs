// The 隧道 page with the relay on, against the real backend and the tests' relay stand-in: the
// link comes online, a mapping of a local server shows 生效 with its public URL, a bad prefix its
// text; the local page is fetched through the relay's public side, refused once the mapping is
// switched off, and the mapping is removed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer, request } from 'node:http';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { launchBrowser, harnessBinary, withBackend as withRealBackend } from './harness.mjs';

const standin = process.env.QUELT_RELAY_STANDIN || (harnessBinary && join(dirname(harnessBinary), 'tests', 'quelt_relay_standin'));
const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';
const LOCAL_PAGE = '<!doctype html><meta charset="utf-8"><title>本地页面</title><h1 id="local">来自本地服务</h1>';

let browser;
let relay;
let relayPort;
let local;

before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  relay = spawn(standin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  relayPort = await new Promise((ok, fail) => {
    relay.once('error', fail);
    createInterface({ input: relay.stdout }).once('line', (line) => ok(Number(line.split(' ')[1])));
  });
  local = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(LOCAL_PAGE);
  });
  await new Promise((ok) => local.listen(0, '127.0.0.1', ok));
});

after(async () => {
  await browser?.close();
  relay?.stdin.end();
  await new Promise((ok) => (local ? local.close(ok) : ok()));
});

const withBackend = (work) =>
  withRealBackend(browser, work, {
    ready: (page) => page.locator('.status-bar', { hasText: '配置已加载' }).waitFor(),
  });

// A visitor of the relay's public side asking for `<sub>.127.0.0.1`.
const visit = (sub) =>
  new Promise((ok, fail) => {
    const req = request(
      { host: '127.0.0.1', port: relayPort, path: '/', headers: { Host: `${sub}.127.0.0.1:${relayPort}` } },
      (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (body += chunk));
        res.on('end', () => ok({ status: res.statusCode, body }));
      },
    );
    req.on('error', fail);
    req.end();
  });

test('a mapping goes live through the relay, serves its local page, is refused when off and removed', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const config = await backend.invoke('get_config');
    await backend.invoke('update_settings', {
      settings: { ...config.settings, mobileRelayUrl: `ws://127.0.0.1:${relayPort}/`, mobileRelayEnabled: true },
    });
    const { page, errors } = await openPage();
    await page.locator('.sidebar button', { hasText: '隧道' }).click();
    const state = page.getByLabel('隧道状态');
    await state.getByLabel('开启公网隧道').check();
    await state.locator('.tunnel-link-state.online', { hasText: '已连接中继' }).waitFor();
    assert.match(await state.locator('.tunnel-link-state').innerText(), /域名 127\.0\.0\.1/);

    const form = page.locator('.tunnel-form').last();
    const prefix = form.getByLabel('子域名前缀');
    const port = form.getByLabel('本地端口');
    await prefix.fill('Bad_');
    await port.fill(String(local.address().port));
    await form.getByRole('button', { name: '添加' }).click();
    await prefix.locator('xpath=..').getByText('子域名前缀只能含小写字母/数字/连字符', { exact: false }).waitFor();

    await prefix.fill('web');
    await form.getByRole('button', { name: '添加' }).click();
    const row = page.getByLabel('映射 web');
    await row.locator('.tunnel-state', { hasText: /^生效$/ }).waitFor();
    assert.equal(await row.locator('.tunnel-state').innerText(), '生效');
    assert.equal(await row.locator('.tunnel-url code').innerText(), 'https://web.127.0.0.1/');

    // Through the relay's public side, as a visitor would, and in a browser tab.
    const fetched = await visit('web');
    assert.equal(fetched.status, 200);
    assert.equal(fetched.body, LOCAL_PAGE);
    const tab = await browser.newPage();
    try {
      await tab.goto(`http://web.localhost:${relayPort}/`);
      assert.equal(await tab.locator('#local').innerText(), '来自本地服务');
    } finally {
      await tab.close();
    }

    await row.getByLabel('启用').uncheck();
    await row.locator('.tunnel-state', { hasText: '未生效' }).waitFor();
    // The link registers again after the change; once back, the visitor is refused.
    await state.locator('.tunnel-link-state.online').waitFor();
    const refused = await visit('web');
    assert.equal(refused.status, 502);
    assert.doesNotMatch(refused.body, /来自本地服务/);

    await row.getByRole('button', { name: '删除' }).click();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '确认删除');
    await page.keyboard.press('Enter');
    await page.getByText('还没有映射', { exact: false }).waitFor();
    assert.equal((await backend.invoke('tunnel_status')).entries.length, 0);
    assert.deepEqual(errors, []);
  });
});

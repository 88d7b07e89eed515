// A pick end to end: the preview's page is a page of headless chromium, which the backend reaches
// through its DevTools port; an element clicked there comes back to the main window as a dialog
// with its screenshot, and what is sent from it reaches the agy of the tab the preview is for.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startBackend, openRealShell } from './harness.mjs';
import { until } from './preview_support.mjs';
import { skip as noHarness, sharedBrowser, standinProject, openProject, waitForScreen } from './standin_project.mjs';

const CHROMIUM = process.env.QUELT_CHROMIUM || '/usr/bin/chromium';
const skip = noHarness || (existsSync(CHROMIUM) ? false : 'no chromium');
const browser = sharedBrowser();

const PAGE = `<!doctype html><html><body style="margin:0;background:#fff">
<button id="go" style="position:absolute;left:40px;top:30px;width:140px;height:48px;background:#c33;color:#fff">立即购买</button>
</body></html>`;

// Headless chromium on a DevTools port of its own choosing, with a throw-away profile.
async function startChromium() {
  const profile = mkdtempSync(join(tmpdir(), 'quelt-chromium-'));
  const args = ['--headless=new', '--remote-debugging-port=0', '--remote-debugging-address=127.0.0.1',
    `--user-data-dir=${profile}`, '--no-first-run', '--disable-gpu', 'about:blank'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  // A group of its own, so that its helpers end with it.
  const child = spawn(CHROMIUM, args, { stdio: 'ignore', detached: true });
  const exited = new Promise((ok) => child.once('exit', ok));
  const portFile = join(profile, 'DevToolsActivePort');
  const port = await until(() => existsSync(portFile) && Number(readFileSync(portFile, 'utf8').split('\n')[0]), 'the DevTools port');
  return {
    port,
    async stop() {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
      await exited;
      rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
    },
  };
}

test('a click in the preview comes back as a dialog whose prompt reaches the tab', { skip }, async () => {
  const site = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(PAGE);
  });
  await new Promise((ok) => site.listen(0, '127.0.0.1', ok));
  const address = `http://127.0.0.1:${site.address().port}/`;
  const engine = await startChromium();
  process.env.WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS = `--remote-debugging-port=${engine.port}`;
  const backend = await startBackend();
  delete process.env.WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS;
  const pages = [];
  let remote;
  try {
    await standinProject(backend);
    const { page } = await openProject(() => openRealShell(browser(), backend));
    pages.push(page);
    page.setDefaultTimeout(15000);
    await page.getByRole('button', { name: '新建 agy' }).click();
    await waitForScreen(page, 'ready');

    await page.getByRole('button', { name: '预览', exact: true }).click();
    const chooser = page.getByRole('dialog', { name: '打开页面预览' });
    await chooser.getByLabel('预览地址').fill(address);
    await chooser.getByRole('button', { name: '打开' }).click();
    await chooser.waitFor({ state: 'detached' });

    const bar = await openRealShell(browser(), backend, {
      window: 'preview-bar',
      path: 'preview.html',
      viewport: { width: 1100, height: 46 },
    });
    pages.push(bar.page);
    bar.page.setDefaultTimeout(15000);
    assert.equal(await bar.page.getByText('调试未连接').count(), 1);
    await bar.page.getByRole('button', { name: '点选元素' }).click();
    await bar.page.getByText('调试已连接').waitFor();

    // The click, in the browser's page.
    remote = await chromium.connectOverCDP(`http://127.0.0.1:${engine.port}`);
    const previewed = await until(
      () => remote.contexts().flatMap((c) => c.pages()).find((p) => p.url() === address),
      'the preview page in the browser',
    );
    await until(() => previewed.evaluate(() => Boolean(window.__queltPicker)), 'the picker in the page');
    await previewed.mouse.move(100, 50);
    await previewed.mouse.click(100, 50);

    const dialog = page.getByRole('dialog', { name: '已抓取的页面元素' });
    await dialog.waitFor();
    await dialog.getByText('已抓取 <button>').waitFor();
    const shot = dialog.getByRole('img', { name: '元素截图' });
    assert.match(await shot.getAttribute('src'), /^data:image\/png;base64,iVBORw0KGgo/);
    assert.equal(await dialog.getByText('截图不可用', { exact: false }).count(), 0);
    const request = dialog.getByLabel('要求');
    assert.ok(await request.evaluate((el) => el === document.activeElement), 'typing goes to the request field');
    assert.equal(await dialog.getByRole('button', { name: '发送' }).isDisabled(), true);
    await request.fill('把按钮改成圆角');
    await dialog.getByRole('button', { name: '发送' }).click();
    await dialog.waitFor({ state: 'detached' });

    const draft = page.getByRole('textbox', { name: '草稿' });
    const prompt = await draft.inputValue();
    assert.match(prompt, /^把按钮改成圆角\n/);
    const path = prompt.match(/截图文件：(\S+\.png)/)?.[1];
    assert.ok(path, prompt);
    assert.match(path, /\/quelt\/quelt-design\/pick-[A-Za-z0-9_-]+\.png$/);
    assert.equal(readFileSync(path).subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
    assert.ok(await draft.evaluate((el) => el === document.activeElement), 'the draft box takes the keyboard');
    await page.locator('.draft-box').getByRole('button', { name: '发送' }).click();
    await waitForScreen(page, path.split('/').pop());
    assert.equal((await backend.invoke('preview_get_state')).cdpOk, true);
  } finally {
    for (const p of pages) await p.close();
    await remote?.close();
    await backend.close();
    await engine.stop();
    site.closeAllConnections();
    site.close();
  }
});

test('a pick without a screenshot says why, one for a tab not open here shows nothing, and Escape closes', { skip: noHarness }, async () => {
  const backend = await startBackend();
  let page;
  try {
    await standinProject(backend);
    ({ page } = await openProject(() => openRealShell(browser(), backend)));
    page.setDefaultTimeout(15000);
    await page.getByRole('button', { name: '新建 agy' }).click();
    await waitForScreen(page, 'ready');
    const tabId = await page.locator('.terminal-view[data-tab]').first().getAttribute('data-tab');
    const pick = (targetTabId, screenshotError) => ({
      id: `p-${targetTabId}`, targetTabId, url: 'http://127.0.0.1:5173/', selector: '#a', tag: 'a', text: '链接',
      html: '<a id="a">链接</a>', styles: 'color: red', rect: [1, 2, 3, 4], screenshot: '', screenshotPath: '', screenshotError,
    });
    const dialog = page.getByRole('dialog', { name: '已抓取的页面元素' });

    await backend.emitEvent('design-picked', pick('tab-elsewhere', ''));
    await new Promise((ok) => setTimeout(ok, 300));
    assert.equal(await dialog.count(), 0);

    await backend.emitEvent('design-picked', pick(tabId, 'CDP -32000: 页面已关闭'));
    await dialog.getByText('截图不可用：CDP -32000: 页面已关闭').waitFor();
    assert.equal(await dialog.getByRole('img').count(), 0);
    await dialog.getByText('color: red').waitFor();
    await dialog.getByLabel('要求').press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('textbox', { name: '草稿' }).inputValue(), '');
  } finally {
    await page?.close();
    await backend.close();
  }
});

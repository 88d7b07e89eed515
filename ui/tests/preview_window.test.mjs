// The page preview through the real backend on the headless platform: opened from an agy tab's
// pane with the project's remembered address, then driven from its toolbar page as the preview's
// own window, down to a close that switches the picker off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startBackend, openRealShell } from './harness.mjs';
import { until } from './preview_support.mjs';
import { skip, sharedBrowser, standinProject, openProject, waitForScreen } from './standin_project.mjs';

const browser = sharedBrowser();

// The configuration the backend starts from: the project's last preview, with a trailing slash.
function rememberedPreview(root) {
  const project = join(realpathSync(root), 'proj');
  const folder = join(root, 'backend', 'data', 'quelt');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'config.json'), JSON.stringify({ previewUrls: { [project]: 'http://127.0.0.1:5173//' } }));
}

const pageScripts = async (backend) =>
  (await backend.preview('requests')).filter((r) => r.startsWith('eval preview-page ')).map((r) => r.slice(18));

test('the preview opens from a terminal pane and its toolbar drives the page', { skip }, async () => {
  const backend = await startBackend({ prepare: rememberedPreview });
  const pages = [];
  try {
    await standinProject(backend);
    const opened = await openProject(() => openRealShell(browser(), backend));
    const { page } = opened;
    pages.push(page);
    page.setDefaultTimeout(15000);
    await page.getByRole('button', { name: '新建 agy' }).click();
    await waitForScreen(page, 'ready');
    // A dev server's address on the terminal's screen is offered too.
    await page.locator('.terminal-view:visible .xterm').click();
    await page.keyboard.type('Local: http://localhost:4321/app.');
    await page.keyboard.press('Enter');
    await waitForScreen(page, 'localhost:4321');

    await page.getByRole('button', { name: '预览', exact: true }).click();
    const chooser = page.getByRole('dialog', { name: '打开页面预览' });
    const field = chooser.getByLabel('预览地址');
    await until(async () => (await field.inputValue()) === 'http://127.0.0.1:5173', 'the remembered address');
    assert.ok(await field.evaluate((el) => el === document.activeElement), 'typing goes to the address field');
    const choices = await chooser.getByRole('list', { name: '可选地址' }).getByRole('button').allInnerTexts();
    assert.deepEqual(
      choices.map((c) => c.replace(/\s+/g, ' ').trim()),
      ['http://127.0.0.1:5173 上次预览', 'http://localhost:4321/app'],
    );
    await chooser.getByRole('button', { name: '打开' }).click();
    await chooser.waitFor({ state: 'detached' });

    const made = await backend.preview('requests');
    assert.match(made[0], /^create preview 页面预览 - QUELT /);
    assert.match(made[1], /^child preview-bar app:preview\.html 0,0 /);
    assert.match(made[2], /^child preview-page http:\/\/127\.0\.0\.1:5173 0,46 /);
    const state = await backend.invoke('preview_get_state');
    assert.equal(state.url, 'http://127.0.0.1:5173');
    assert.equal(state.target.tabTitle, 'agy 1');

    // The toolbar, as the preview window's own page.
    const bar = await openRealShell(browser(), backend, {
      window: 'preview-bar',
      path: 'preview.html',
      viewport: { width: 1100, height: 46 },
    });
    pages.push(bar.page);
    const toolbar = bar.page;
    toolbar.setDefaultTimeout(15000);
    const address = toolbar.getByLabel('地址');
    await until(async () => (await address.inputValue()) === 'http://127.0.0.1:5173', 'the toolbar shows the address');
    await toolbar.getByText('目标：agy 1').waitFor();

    await address.fill('  127.0.0.1:6000/next ');
    await address.press('Enter');
    await until(async () => (await pageScripts(backend)).includes('location.assign("http://127.0.0.1:6000/next")'), 'the navigation');
    await toolbar.getByRole('button', { name: '后退' }).click();
    await until(async () => (await pageScripts(backend)).at(-1) === 'history.back()', 'back');

    const picker = toolbar.getByRole('button', { name: '点选元素' });
    assert.equal(await picker.getAttribute('aria-pressed'), 'false');
    await picker.click();
    await until(async () => (await picker.getAttribute('aria-pressed')) === 'true', 'the picker shown on');
    const script = (await pageScripts(backend)).at(-1);
    assert.match(script, /window\.__queltPicker/);
    assert.match(script, /\/quelt-design\?token=/);

    // A close hides the window and switches the picker off; the toolbar hears of it.
    await backend.preview('close');
    await until(async () => (await picker.getAttribute('aria-pressed')) === 'false', 'the picker shown off');
    assert.equal((await pageScripts(backend)).at(-1), "window.__queltPicker ? window.__queltPicker.disable() : 'missing'");
    assert.equal((await backend.invoke('preview_get_state')).open, true);

    // The toolbar reaches its four commands only, and the previewed site none.
    const refused = await toolbar.evaluate(() => window.__QUELT_IPC__.invoke('get_config').then(() => 'answered', (e) => e));
    assert.equal(refused, '此页面无权调用该命令: get_config');
    await assert.rejects(backend.invokeAs('preview-page', 'preview_get_state'), (e) => e === '此页面无权调用该命令: preview_get_state');
    await assert.rejects(backend.invokeAs('preview-bar', 'preview_open', { tabId: 'a', tabTitle: 'b', projectPath: 'c' }));
  } finally {
    for (const p of pages) await p.close();
    await backend.close();
  }
});

test('the toolbar shows a refused command in Chinese and follows the dark theme', { skip }, async () => {
  const backend = await startBackend();
  let page;
  try {
    const bar = await openRealShell(browser(), backend, { window: 'preview-bar', path: 'preview.html', viewport: { width: 900, height: 46 } });
    page = bar.page;
    page.setDefaultTimeout(15000);
    await page.getByText('未选目标终端').waitFor();
    await page.getByRole('button', { name: '点选元素' }).click();
    await page.getByRole('alert').filter({ hasText: '预览窗口未打开' }).waitFor();
    // An empty field sends nothing.
    await page.getByLabel('地址').fill('   ');
    await page.getByLabel('地址').press('Enter');
    assert.equal((await backend.preview('requests')).length, 0);

    await page.emulateMedia({ colorScheme: 'dark' });
    await until(() => page.evaluate(() => document.documentElement.dataset.theme === 'dark'), 'the dark theme');
    const [bg, fg] = await page.locator('.preview-toolbar').evaluate((el) => [getComputedStyle(el).backgroundColor, getComputedStyle(el).color]);
    assert.notEqual(bg, fg);
    assert.equal(bg, 'rgb(37, 37, 35)');
  } finally {
    await page?.close();
    await backend.close();
  }
});

test('an address the backend refuses is shown in the chooser, which stays open until Escape', { skip }, async () => {
  const backend = await startBackend();
  let page;
  try {
    await standinProject(backend);
    ({ page } = await openProject(() => openRealShell(browser(), backend)));
    page.setDefaultTimeout(15000);
    await page.getByRole('button', { name: '新建 agy' }).click();
    await waitForScreen(page, 'ready');
    await page.getByRole('button', { name: '预览', exact: true }).click();
    const chooser = page.getByRole('dialog', { name: '打开页面预览' });
    const field = chooser.getByLabel('预览地址');
    assert.equal(await field.inputValue(), '');
    await field.fill('exa mple.com');
    await field.press('Enter');
    await chooser.getByRole('alert').filter({ hasText: 'URL 无效: ' }).waitFor();
    assert.equal((await backend.preview('requests')).length, 0);
    assert.equal(await field.inputValue(), 'exa mple.com');
    await field.press('Escape');
    await chooser.waitFor({ state: 'detached' });
  } finally {
    await page?.close();
    await backend.close();
  }
});

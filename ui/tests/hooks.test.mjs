// The agy hook set from the page, against the real backend (quelt_ui_harness): nothing installs it
// on its own, the terminal area says so once, and once installed from the settings page the
// stand-in agy's question reaches its tab.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, realpathSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { harnessBinary, launchBrowser, withBackend } from './harness.mjs';
import { before, after } from 'node:test';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';
const here = dirname(fileURLToPath(import.meta.url));
const STANDIN_AGY = join(here, '..', '..', 'tests', 'fixtures', 'bin', 'agy');

// The backend hands its environment on to the terminals: the stand-in runs the installed hook
// entries, asks, then echoes lines.
const QUESTION = '先跑哪组测试？';
const OPTIONS = ['单元', '集成'];
process.env.QUELT_STANDIN_QUESTION = [QUESTION, ...OPTIONS].join('|');
process.env.QUELT_STANDIN_CONVERSATION = 'conv-hooks';
process.env.QUELT_STANDIN_ECHO = '1';

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const hooksFile = (backend) => join(backend.root, 'backend', 'home', '.gemini', 'config', 'hooks.json');
const installed = (backend) => existsSync(hooksFile(backend)) && 'quelt-hook' in JSON.parse(readFileSync(hooksFile(backend), 'utf8'));

test('the hooks are installed and removed from the page, and then a question reaches its tab', { skip }, async () => {
  await withBackend(browser, async (backend, openPage) => {
    const project = join(realpathSync(backend.root), 'proj');
    mkdirSync(project);
    await backend.invoke('add_project', { path: project });
    const config = await backend.invoke('get_config');
    await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: STANDIN_AGY } });
    assert.equal(installed(backend), false, 'nothing installs the hooks on its own');

    const { page, errors } = await openPage();
    page.setDefaultTimeout(15000);
    await page.locator('.project', { hasText: 'proj' }).click();
    const notice = page.getByRole('region', { name: 'Hook 提示' });
    await notice.getByText('未安装 agy Hook').waitFor();
    assert.equal(await notice.count(), 1, 'said once for the whole terminal area');

    // The settings page shows the state and changes it at once.
    await page.locator('.sidebar-settings').click();
    const section = page.getByRole('region', { name: 'agy Hook' });
    const state = section.locator('.hooks-state');
    await state.and(page.locator('[data-installed="false"]')).waitFor();
    assert.equal(await state.innerText(), '未安装');
    assert.ok(await section.getByRole('button', { name: '移除 Hook' }).isDisabled());
    await section.getByRole('button', { name: '安装 Hook' }).click();
    await state.and(page.locator('[data-installed="true"]')).waitFor();
    assert.equal(await state.innerText(), '已安装');
    assert.equal(installed(backend), true);
    assert.equal(await backend.invoke('hooks_status'), true);

    await section.getByRole('button', { name: '移除 Hook' }).click();
    await state.and(page.locator('[data-installed="false"]')).waitFor();
    assert.equal(installed(backend), false);

    // Back on the project, the notice's own button installs them too, and the notice goes.
    await page.locator('.project', { hasText: 'proj' }).click();
    await notice.getByRole('button', { name: '安装 Hook' }).click();
    await notice.waitFor({ state: 'detached' });
    assert.equal(installed(backend), true);

    // With the hooks in place the stand-in's question is shown on its tab.
    await page.getByRole('button', { name: '新建 agy' }).click();
    const badge = page.locator('.terminal-tab.active .agent-badge');
    await badge.and(page.locator('[data-state="waiting"]')).waitFor();
    const panel = page.getByRole('group', { name: '问题' });
    await panel.getByText(QUESTION).waitFor();
    assert.deepEqual(await panel.getByRole('button').allInnerTexts(), OPTIONS);
    assert.equal(await notice.count(), 0);
    assert.deepEqual(errors, []);
  });
});

test('a notice put aside stays away while the page is open', { skip }, async () => {
  await withBackend(browser, async (backend, openPage) => {
    const project = join(realpathSync(backend.root), 'proj');
    mkdirSync(project);
    await backend.invoke('add_project', { path: project });
    const { page } = await openPage();
    await page.locator('.project', { hasText: 'proj' }).click();
    const notice = page.getByRole('region', { name: 'Hook 提示' });
    await notice.getByRole('button', { name: '暂不安装' }).click();
    await notice.waitFor({ state: 'detached' });
    await page.locator('.sidebar-page', { hasText: '用量' }).click();
    await page.locator('.project', { hasText: 'proj' }).click();
    await page.locator('.workspace .tree').waitFor();
    assert.equal(await notice.count(), 0);
    assert.equal(installed(backend), false, 'putting it aside installs nothing');
  });
});

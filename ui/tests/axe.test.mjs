// Every sidebar page, in both themes at 1280×800, has no serious or critical accessibility fault
// by axe-core.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { checkA11y, checkA11yThemes, launchBrowser, sharedBrowser, skip, withBackend } from './harness.mjs';

const browser = sharedBrowser();

const PAGES = ['会话记录', '用量', 'Agent 配置', '产物中心', '项目记忆', '任务中心', '审核收件箱', '文生图', '进化', '原型工作台', '隧道', 'agy 账号', '设置'];

test('no sidebar page has a serious or critical accessibility fault, in either theme', { skip, timeout: 240000 }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    for (const theme of ['light', 'dark']) {
      const config = await backend.invoke('get_config');
      await backend.invoke('update_settings', { settings: { ...config.settings, theme } });
      const { page, errors } = await openPage();
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.locator('.status-bar', { hasText: '配置已加载' }).waitFor();
      await page.locator(`:root[data-theme="${theme}"]`).waitFor({ state: 'attached' });
      await checkA11y(page, `the first screen (${theme})`);
      for (const label of PAGES) {
        await page.locator('.sidebar button', { hasText: label }).click();
        await page.locator('.sidebar button[aria-current="page"]', { hasText: label }).waitFor();
        // A page is checked once its code is there and its first answers have come.
        await page.waitForFunction(() => {
          const main = document.querySelector('.main-area');
          return main.innerText.trim() !== '' && !/正在加载|加载中/.test(main.innerText) && !main.querySelector('[aria-busy="true"]');
        });
        await checkA11y(page, `${label} (${theme})`);
      }
      if (errors.length) throw errors[0];
      await page.close();
    }
  });
});

// The walks' check of both themes: a fault that only one theme has fails it, whichever theme the
// page is in, and the page is left as it was (its theme, and its transitions running).
test('the check of both themes finds a fault of either theme and leaves the page as it was', async () => {
  const own = await launchBrowser();
  try {
    const page = await own.newPage();
    const fixture = (theme) => `<!doctype html><html lang="zh"${theme ? ` data-theme="${theme}"` : ''}><head><title>t</title><style>
      body { background: #fff; color: #111; transition: color 1s; }
      :root[data-theme='dark'] body { background: #1c1c1a; color: #e8e6e1; }
      :root[data-theme='dark'] .faint { color: #3a3936; }
      :root[data-theme='light'] .pale { color: #d6d4ce; }
    </style></head><body><main><h1>标题</h1><p class="faint">只在深色下看不清</p><p class="pale">只在浅色下看不清</p></main></body></html>`;
    for (const [theme, first, second] of [['light', 'light', 'dark'], ['dark', 'dark', 'light'], [null, 'light', 'dark']]) {
      await page.setContent(fixture(theme));
      // The theme the page shows is checked first: its fault is the one reported.
      await assert.rejects(checkA11yThemes(page, 'the fixture'), (e) => {
        assert.match(e.message, new RegExp(`^accessibility faults on the fixture \\(${first}\\):\ncolor-contrast: \\.${first === 'dark' ? 'faint' : 'pale'} `));
        return true;
      });
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme ?? null), theme, `left in ${theme}`);
      assert.equal(await page.locator('#a11y-still').count(), 0, 'transitions run again');
      // With the other theme's fault mended, that theme is checked too, and fails on its own.
      await page.addStyleTag({ content: first === 'dark' ? '.faint { color: inherit !important; }' : '.pale { color: inherit !important; }' });
      await assert.rejects(checkA11yThemes(page, 'the fixture'), new RegExp(`on the fixture \\(${second}\\)`));
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme ?? null), theme);
    }
    await page.setContent(fixture('light').replace(/\.(faint|pale) \{[^}]*\}/g, ''));
    await checkA11yThemes(page, 'the mended fixture');
  } finally {
    await own.close();
  }
});

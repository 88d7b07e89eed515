// Every sidebar page, in both themes at 1280×800, has no serious or critical accessibility fault
// by axe-core.
import { test } from 'node:test';
import { checkA11y, sharedBrowser, skip, withBackend } from './harness.mjs';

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

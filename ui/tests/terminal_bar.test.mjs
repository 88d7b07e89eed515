// The terminal bar at 1024×700: one row of grouped controls, every one inside the bar, and tab
// names cut with an ellipsis rather than broken; screenshots of the bar and two pages in both
// themes go to build/ui-screenshots/ for a look by eye.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, realpathSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkA11y, withBackend } from './harness.mjs';
import { openProject, sharedBrowser, skip, standinProject, waitForScreen } from './standin_project.mjs';

const SCREENSHOTS = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'build', 'ui-screenshots');
const browser = sharedBrowser();
const LONG_NAME = '专家 · 一位名字很长很长的代码审查专家';

function barLayout(page) {
  return page.locator('.terminal-bar').evaluate((bar) => {
    const box = (e) => e.getBoundingClientRect();
    const b = box(bar);
    return {
      bar: { top: b.top, bottom: b.bottom, left: b.left, right: b.right, height: b.height },
      control: box(bar.querySelector('.terminal-new button')).height,
      outside: [...bar.querySelectorAll('.toolbar-group button, .toolbar-group input, .toolbar-group select')]
        .filter((e) => box(e).right > b.right + 0.5 || box(e).left < b.left - 0.5 || box(e).bottom > b.bottom + 0.5)
        .map((e) => e.getAttribute('aria-label') ?? e.textContent),
      tabs: [...bar.querySelectorAll('[role="tab"]')].map((t) => {
        const s = getComputedStyle(t);
        return {
          name: t.textContent,
          title: t.title,
          lines: Math.round(t.clientHeight / parseFloat(s.lineHeight)),
          cut: t.scrollWidth > t.clientWidth,
          ellipsis: s.textOverflow === 'ellipsis' && s.whiteSpace === 'nowrap',
        };
      }),
    };
  });
}

test('at 1024×700 the terminal bar is one row and tab names do not wrap', { skip, timeout: 120000 }, async () => {
  mkdirSync(SCREENSHOTS, { recursive: true });
  await withBackend(browser(), async (backend, openPage) => {
    for (const theme of ['light', 'dark']) {
      await standinProject(backend, { theme });
      // A tab kept from an earlier page, under a name longer than a tab is wide.
      const project = join(realpathSync(backend.root), 'proj');
      const { page, errors } = await openProject(openPage, async (p) => {
        await p.setViewportSize({ width: 1024, height: 700 });
        await p.evaluate(([key, state]) => sessionStorage.setItem(key, JSON.stringify(state)), [
          'quelt.terminalTabs',
          { open: [{ id: `long-${theme}`, projectPath: project, engine: 'agy', number: 1, title: LONG_NAME }], active: {} },
        ]);
        await p.reload();
        await p.waitForFunction(() => window.__queltEventsOpen === true);
      });
      // Enough tabs that the row must narrow them.
      for (let n = 2; n <= 5; n++) {
        await page.getByRole('button', { name: '新建 agy' }).click();
        await page.getByRole('tab', { name: `agy ${n}` }).waitFor();
      }
      await waitForScreen(page, 'ready');
      const seen = await barLayout(page);
      assert.ok(seen.bar.height <= seen.control + 8, `the bar is one row: ${seen.bar.height}px for ${seen.control}px controls`);
      assert.deepEqual(seen.outside, [], 'every control lies inside the bar');
      assert.equal(seen.tabs.length, 5);
      for (const tab of seen.tabs) {
        assert.equal(tab.lines, 1, `${tab.name} is on one line`);
        assert.ok(tab.ellipsis, `${tab.name} would be cut with an ellipsis`);
        assert.equal(tab.title, tab.name, 'the full name is the tooltip');
      }
      assert.ok(seen.tabs.find((t) => t.name === LONG_NAME).cut, 'the long name is cut');
      await page.locator('.terminals').screenshot({ path: join(SCREENSHOTS, `terminal-bar-1024-${theme}.png`) });
      // Known faults of their own, not of the bar's look: a tab's close button inside the tab row,
      // and the empty project's file tree.
      await checkA11y(page, `the terminal page (${theme})`, { exclude: ['.xterm', '.terminal-tabs', '.tree'] });

      await page.setViewportSize({ width: 1280, height: 800 });
      for (const [label, file] of [['隧道', 'tunnel'], ['设置', 'settings']]) {
        await page.locator('.sidebar button', { hasText: label }).click();
        await page.locator('.sidebar button[aria-current="page"]', { hasText: label }).waitFor();
        await page.waitForFunction(() => !/正在加载|加载中/.test(document.querySelector('.main-area').innerText));
        await page.screenshot({ path: join(SCREENSHOTS, `page-${file}-${theme}.png`) });
      }
      assert.deepEqual(errors, []);
      await page.close();
    }
  });
});

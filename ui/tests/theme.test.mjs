// The 主题 setting decides the page's and the terminals' colours and the scheme a new agent is
// told; the terminal draws with a monospace face that has CJK glyphs. Screenshots of the terminal
// area go to build/ui-screenshots/ for a look by eye.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { withBackend } from './harness.mjs';
import { openProject, sharedBrowser, skip, standinProject, waitForScreen } from './standin_project.mjs';

const SCREENSHOTS = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'build', 'ui-screenshots');
const browser = sharedBrowser();

// Page background (--bg) and terminal background of each scheme.
const COLOURS = {
  dark: { page: 'rgb(28, 28, 26)', terminal: 'rgb(20, 20, 19)' },
  light: { page: 'rgb(246, 246, 244)', terminal: 'rgb(255, 255, 255)' },
};

const CASES = [
  { theme: 'dark', desktop: 'light', shown: 'dark', screenshot: 'terminal-dark.png' },
  { theme: 'light', desktop: 'dark', shown: 'light', screenshot: 'terminal-light.png' },
  { theme: 'system', desktop: 'dark', shown: 'dark' },
  { theme: 'system', desktop: 'light', shown: 'light' },
  // A stored value this page does not know follows the desktop too.
  { theme: 'solarized', desktop: 'dark', shown: 'dark' },
];

test('the theme setting colours the page and the terminal and is the scheme the agent is told', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    for (const c of CASES) {
      await standinProject(backend, { theme: c.theme });
      const spawns = [];
      const { page, errors } = await openProject(openPage, async (page) => {
        await page.emulateMedia({ colorScheme: c.desktop });
        await page.route('**/invoke', (route) => {
          const call = JSON.parse(route.request().postData());
          if (call.cmd === 'pty_spawn') spawns.push(JSON.parse(call.args));
          return route.continue();
        });
      });
      await page.getByRole('button', { name: '新建 agy' }).click();
      await page.locator('.terminal-view[data-state="running"]').waitFor();
      await page.keyboard.type('你好，世界 hello');
      await page.keyboard.press('Enter');
      await waitForScreen(page, 'echo:你好');

      const seen = await page.evaluate(() => {
        const view = [...document.querySelectorAll('.terminal-view')].find((v) => v.style.display !== 'none');
        return {
          page: getComputedStyle(document.body).backgroundColor,
          terminal: getComputedStyle(view.querySelector('.xterm-scrollable-element')).backgroundColor,
          host: getComputedStyle(view.querySelector('.terminal-host')).backgroundColor,
        };
      });
      const want = COLOURS[c.shown];
      assert.deepEqual(seen, { page: want.page, terminal: want.terminal, host: want.terminal }, `${c.theme} on a ${c.desktop} desktop`);
      assert.deepEqual(spawns.map((s) => s.colorScheme), [c.shown], `${c.theme} on a ${c.desktop} desktop`);
      if (c.screenshot) {
        mkdirSync(SCREENSHOTS, { recursive: true });
        await page.locator('.terminals').screenshot({ path: join(SCREENSHOTS, c.screenshot) });
      }
      assert.deepEqual(errors, []);
      await page.close();
    }
  });
});

test('the terminal draws with a monospace face whose CJK glyphs are two cells wide', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    await standinProject(backend);
    const { page } = await openProject(openPage);
    await page.getByRole('button', { name: '新建 agy' }).click();
    await page.locator('.terminal-view[data-state="running"]').waitFor();
    const family = await page.locator('.terminal-view:visible .xterm-rows').evaluate((e) => getComputedStyle(e).fontFamily);
    assert.match(family, /Noto Sans Mono CJK SC/);
    assert.match(family, /DejaVu Sans Mono/);
    // Installed, not only named: in the face itself a Han glyph is exactly two Latin ones wide.
    const widths = await page.evaluate(() => {
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = "40px 'Noto Sans Mono CJK SC'";
      return { han: ctx.measureText('中').width, latin: ctx.measureText('M').width };
    });
    assert.equal(widths.han, 2 * widths.latin, JSON.stringify(widths));
  });
});

// Every page and the panels a page opens, at the window's size in the dark and the light scheme,
// against the real backend with a small indexed project, an agy tab and agy data, saved under
// build/ui-screenshots/ for whoever reviews the look. The theme setting stays "system", so the
// scheme is the browser's preference here, which the page must follow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, startBackend, openRealShell, harnessBinary } from './harness.mjs';
import { assistantLine, modelLine, userLine, writeAgyData } from './agy_data.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';
const here = dirname(fileURLToPath(import.meta.url));
const STANDIN_AGY = join(here, '..', '..', 'tests', 'fixtures', 'bin', 'agy');
// The backend hands its environment on to the terminals: the stand-in stays up, echoing lines.
process.env.QUELT_STANDIN_ECHO = '1';
const OUT = join(here, '..', '..', 'build', 'ui-screenshots');

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The page's background in each scheme (styles.css).
const BACKGROUNDS = { light: 'rgb(246, 246, 244)', dark: 'rgb(28, 28, 26)' };

test('every page is captured at 1440×900 in the dark and the light scheme', { skip }, async () => {
  mkdirSync(OUT, { recursive: true });
  let project;
  const now = Date.now();
  const backend = await startBackend({
    prepare(root, home) {
      project = join(realpathSync(root), 'demo');
      mkdirSync(join(project, 'src'), { recursive: true });
      writeFileSync(join(project, 'README.md'), '# Demo\n');
      writeFileSync(join(project, 'src', 'main.ts'), 'export const answer = 42;\nexport function greet(name: string) {\n  return `hi ${name}`;\n}\n');
      writeAgyData(home, project, [
        {
          id: 'conv-1',
          title: '修复构建脚本',
          resumable: true,
          lines: [
            userLine('please fix the build'),
            assistantLine('Done.'),
            modelLine('model-alpha', { input_tokens: 1200, output_tokens: 300, cache_read_tokens: 800, cost_usd: 0.5 }, new Date(now).toISOString()),
          ],
        },
      ]);
    },
  });
  const pages = [];
  try {
    backend.git(project, 'init', '-q');
    backend.git(project, 'add', '-A');
    backend.git(project, 'commit', '-qm', 'first');
    const shots = [];
    for (const scheme of ['dark', 'light']) {
      const { page, errors } = await openRealShell(browser, backend);
      pages.push(page);
      page.setDefaultTimeout(15000);
      await page.emulateMedia({ colorScheme: scheme });
      await page.locator('.status-bar', { hasText: '配置已加载' }).waitFor();
      const shot = async (name) => {
        const file = join(OUT, `${name}-${scheme}.png`);
        await page.screenshot({ path: file });
        shots.push(file);
      };
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), BACKGROUNDS[scheme]);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), scheme);

      if (scheme === 'dark') {
        // The first start: no project yet.
        await page.locator('.main-area .empty-state').waitFor();
        await shot('empty');
        await backend.invoke('add_project', { path: project });
        const config = await backend.invoke('get_config');
        await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: STANDIN_AGY, indexEnabled: true } });
        await page.reload();
        await page.locator('.status-bar', { hasText: '配置已加载' }).waitFor();
      } else {
        await page.locator('.main-area .empty-state').waitFor();
        await shot('empty');
      }

      await page.locator('.project', { hasText: 'demo' }).click();
      await page.locator('.tree-row', { hasText: 'README.md' }).click();
      await page.locator('.workspace').getByText('# Demo').first().waitFor();
      await shot('files');

      // The index panel's symbol search with its results.
      const index = page.locator('.index-panel');
      await index.getByRole('button', { name: '搜索符号' }).click();
      await index.getByLabel('符号名').fill('greet');
      await index.locator('.symbol-hit').first().waitFor({ timeout: 30000 });
      await shot('index-search');
      await index.getByRole('button', { name: '搜索符号' }).click();

      // An agy tab with the prompt optimiser open above it.
      await page.getByRole('button', { name: '新建 agy' }).click();
      await page.locator('.terminal-view[data-state="running"]:visible').waitFor({ timeout: 60000 });
      await page.getByRole('button', { name: '提示词优化' }).click();
      await page.getByRole('region', { name: '提示词优化' }).waitFor();
      await shot('terminal-optimiser');
      await page.getByRole('button', { name: '关闭提示词优化' }).click();

      await page.locator('.sidebar-page', { hasText: '会话记录' }).click();
      await page.locator('.session-row').first().waitFor();
      await shot('sessions');

      await page.locator('.session-row .session-title').first().click();
      await page.locator('.session-view .session-message').first().waitFor();
      await shot('session-view');
      await page.getByRole('button', { name: '返回会话列表' }).click();

      await page.locator('.sidebar-page', { hasText: '用量' }).click();
      await page.locator('.usage-chart').waitFor();
      await shot('usage');

      const pagesByEntry = [
        ['Agent 配置', '.agentconfig-page', 'agentconfig'],
        ['产物中心', '.artifact-centre', 'artifacts'],
        ['项目记忆', '.memory-page', 'memory'],
        ['任务中心', '.task-centre', 'tasks'],
        ['审核收件箱', '.review-page', 'review'],
      ];
      for (const [entry, selector, name] of pagesByEntry) {
        await page.locator('.sidebar-page', { hasText: entry }).click();
        await page.locator(selector).first().waitFor();
        await page.waitForLoadState('networkidle');
        await shot(name);
      }

      await page.locator('.sidebar-settings').click();
      await page.locator('.settings-page .hooks-state[data-installed]').waitFor();
      await shot('settings');
      assert.deepEqual(errors, []);
    }
    assert.equal(shots.length, 2 * 13);
    for (const file of shots) assert.ok(existsSync(file), file);
  } finally {
    for (const page of pages) await page.close();
    await backend.close();
  }
});

// The project page's index panel against the real backend (quelt_ui_harness): the counts of a
// fixture project, their following a saved file, a rebuild, indexing switched off and a failed
// scan's error; the symbol search and its hand-off to the file preview.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { launchBrowser, harnessBinary, withBackend as withRealBackend } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';

let browser;

before(async () => {
  if (!skip) browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

function writeTree(dir, files) {
  for (const [rel, content] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, rel)), { recursive: true });
    writeFileSync(join(dir, rel), content);
  }
}

// Enough files that a scan runs long enough to be seen.
function fixture(dir) {
  const files = {
    'src/a.ts': 'export function alpha() {}\nexport function beta() {}\n',
    'src/b.py': 'def gamma():\n    pass\n',
  };
  for (let i = 0; i < 1500; i++) files[`gen/m${i}.go`] = `package gen\n\nfunc Gen${i}() int { return ${i} }\n`;
  writeTree(dir, files);
}

async function waitText(locator, want) {
  try {
    await locator.filter({ hasText: new RegExp(`^${want}$`) }).waitFor({ timeout: 30000 });
  } catch {
    assert.equal(await locator.innerText(), want);
  }
}

test('the index panel shows the project index and follows it', { skip }, async () => {
  await withRealBackend(browser, async (backend, openPage) => {
    const config = await backend.invoke('get_config');
    await backend.invoke('update_settings', { settings: { ...config.settings, indexEnabled: true } });
    const dir = join(realpathSync(backend.root), 'indexed');
    fixture(dir);
    await backend.invoke('add_project', { path: dir });

    const { page, errors } = await openPage();
    await page.locator('.project', { hasText: 'indexed' }).click();
    const panel = page.locator('.index-panel');
    await waitText(panel.locator('.index-files'), '1502');
    await waitText(panel.locator('.index-symbols'), '1503');
    assert.notEqual(await panel.locator('.index-updated').innerText(), '尚未扫描');

    // A saved file reaches the index through the watch.
    await page.locator('.workspace .tree').waitFor();
    writeFileSync(join(dir, 'src/c.ts'), 'export function delta() {}\nexport const epsilon = () => 1;\n');
    await waitText(panel.locator('.index-files'), '1503');
    await waitText(panel.locator('.index-symbols'), '1505');

    // A rebuild runs and ends with the same counts.
    const updated = await panel.locator('.index-updated').innerText();
    await panel.getByRole('button', { name: '重建索引' }).click();
    await panel.locator('.index-scanning').waitFor();
    await panel.locator('.index-scanning').waitFor({ state: 'detached', timeout: 60000 });
    assert.equal(await panel.getByRole('button', { name: '重建索引' }).isEnabled(), true);
    await waitText(panel.locator('.index-files'), '1503');
    assert.equal((await backend.invoke('index_status', { projectPath: dir })).indexing, false);
    assert.ok((await backend.invoke('index_status', { projectPath: dir })).updatedAt > 0, updated);

    // Switched off on the settings page: the panel says so and leads back to the switch.
    await page.locator('.sidebar-settings').click();
    const toggle = page.locator('.settings-page #setting-indexEnabled');
    await toggle.uncheck();
    await page.getByRole('button', { name: '保存设置' }).click();
    await page.locator('.settings-page .save-ok').waitFor();
    await page.locator('.project', { hasText: 'indexed' }).click();
    const notice = page.locator('.index-off');
    await notice.getByText('代码索引未开启', { exact: false }).waitFor();
    await notice.getByRole('button', { name: '前往设置开启' }).click();
    await page.waitForFunction(() => document.activeElement?.id === 'setting-indexEnabled');
    assert.equal(await toggle.isChecked(), false);

    // A file where the index folder goes: the next scan fails and the panel shows why.
    const indexFolder = join(backend.root, 'backend', 'data', 'quelt', 'index');
    rmSync(indexFolder, { recursive: true, force: true });
    writeFileSync(indexFolder, 'not a folder');
    await toggle.check();
    await page.getByRole('button', { name: '保存设置' }).click();
    await page.locator('.settings-page .save-ok').waitFor();
    await page.locator('.project', { hasText: 'indexed' }).click();
    await panel.locator('.index-last-error').waitFor({ timeout: 30000 });
    assert.match(await panel.locator('.index-last-error').innerText(), /^上次索引失败：.+/);
    assert.deepEqual(errors, []);
  });
});

test('the index panel searches the project symbols and opens a result at its line', { skip }, async () => {
  await withRealBackend(browser, async (backend, openPage) => {
    const config = await backend.invoke('get_config');
    await backend.invoke('update_settings', { settings: { ...config.settings, indexEnabled: true } });
    const dir = join(realpathSync(backend.root), 'symbols');
    writeTree(dir, {
      'src/shape.ts': 'export class Shape {\n  area(): number { return 0; }\n}\n\nexport function makeShape(): Shape {\n  return new Shape();\n}\n',
      'lib/util.py': 'def parse_config(text):\n    return text\n',
    });
    await backend.invoke('add_project', { path: dir });

    const { page, errors } = await openPage();
    await page.locator('.project', { hasText: 'symbols' }).click();
    const panel = page.locator('.index-panel');
    await waitText(panel.locator('.index-symbols'), '4');

    // Opening the search puts the keyboard in its box; typing searches.
    await panel.getByRole('button', { name: '搜索符号' }).click();
    const search = panel.getByRole('search', { name: '搜索符号' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '符号名');
    await page.keyboard.type('shape');
    const hits = search.getByRole('list', { name: '符号搜索结果' }).locator('.symbol-hit');
    await hits.nth(1).waitFor();
    const rows = async () =>
      hits.evaluateAll((bs) => bs.map((b) => [...b.querySelectorAll('span')].map((s) => s.textContent)));
    const found = await rows();
    assert.deepEqual(
      found.map((r) => r[1]).sort(),
      ['Shape', 'makeShape'],
      JSON.stringify(found),
    );
    assert.ok(found.some((r) => r[0] === '类' && r[2] === 'src/shape.ts:1'), JSON.stringify(found));
    assert.ok(found.some((r) => r[0] === '函数' && r[2] === 'src/shape.ts:5'), JSON.stringify(found));

    // A kind narrows it; a name nowhere in the project says so.
    await search.getByLabel('符号类型').selectOption('function');
    await page.waitForFunction(() => document.querySelectorAll('.symbol-hit').length === 1);
    assert.deepEqual((await rows()).map((r) => r[1]), ['makeShape']);
    await search.getByLabel('符号名').fill('nothing_like_this');
    await search.getByText('没有找到匹配的符号').waitFor();

    // A result opens the file at its line; closing gives the keyboard back to the result.
    await search.getByLabel('符号类型').selectOption('');
    await search.getByLabel('符号名').fill('parse');
    await hits.first().waitFor();
    await hits.first().focus();
    await page.keyboard.press('Enter');
    const preview = page.getByRole('dialog', { name: '链接预览' });
    await preview.getByText('第 1–2 行').waitFor();
    assert.equal(await preview.locator('.preview-name').textContent(), 'util.py');
    await preview.getByText('def parse_config(text):').first().waitFor();
    await preview.getByRole('button', { name: '关闭' }).click();
    await page.waitForFunction(() => document.activeElement?.classList.contains('symbol-hit'));

    // Escape closes the search, back on its button.
    await page.keyboard.press('Escape');
    await search.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '搜索符号');
    assert.deepEqual(errors, []);
  });
});

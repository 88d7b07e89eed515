// The design conversion against the real backend, with the stand-in skill, its design module and
// the stand-in browser package on the interpreter's path: the toolchain row, a design file's
// artboards ticked as suggested, the generated hub page in its frame, and the screenshots with a
// resource that failed to load. Then the hub page itself in the browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, realpathSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkA11yThemes, withBackend } from './harness.mjs';
import { sharedBrowser, skip } from './standin_project.mjs';

const browser = sharedBrowser();
const here = dirname(fileURLToPath(import.meta.url));
const fixtures = join(here, '..', '..', 'tests', 'fixtures', 'sketch');
// The backend's interpreter imports the stand-in browser package from here.
process.env.PYTHONPATH = join(fixtures, 'python');

const text = (name, size, color) => ({ _class: 'text', name: 't', fontName: name, fontSize: size, color });
const board = (name, width, height, layers) => ({ _class: 'artboard', name, frame: { width, height }, layers });

// A .sketch archive as the stand-in module reads it, written by the machine's Python.
function writeSketch(path, pages) {
  const members = { 'meta.json': JSON.stringify({ version: 146, appVersion: '99.1' }) };
  pages.forEach(([name, boards], i) => {
    members[`pages/${i}.json`] = JSON.stringify({ _class: 'page', name, layers: boards });
  });
  mkdirSync(dirname(path), { recursive: true });
  execFileSync('python3', [
    '-c',
    'import json, sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], "w")\nfor k, v in json.loads(sys.argv[2]).items(): z.writestr(k, v)\nz.close()',
    path,
    JSON.stringify(members),
  ]);
}

function installSkill(home) {
  cpSync(join(fixtures, 'sketch-to-web'), join(home, '.gemini', 'config', 'skills', 'sketch-to-web'), { recursive: true });
}

// The workbench's 设计稿 tab, with the button that picks a design file.
async function openDesignTab(openPage) {
  const { page, errors } = await openPage();
  page.setDefaultTimeout(30000);
  await page.locator('.sidebar').getByRole('button', { name: '原型工作台' }).click();
  const workbench = page.locator('.sketch-page');
  await workbench.getByRole('tab', { name: '设计稿' }).click();
  const pick = workbench.getByRole('button', { name: '选择 .sketch 文件' });
  return { page, errors, workbench, pick };
}

const layers = [text('PingFang', 16, '#111111'), text('PingFang', 14, '#3366ff')];

test('a design file is inspected, generated into a hub page and shot', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const root = realpathSync(backend.root);
    const home = join(root, 'backend', 'home');
    installSkill(home);
    const design = join(root, 'designs', 'Shop.sketch');
    writeSketch(design, [
      ['移动端', [board('首页', 375, 812, layers), board('封面', 375, 812, layers), board('详情缺图', 375, 1600, layers)]],
      ['PC', [board('后台', 1440, 900, [...layers, { _class: 'symbolInstance', name: '按钮' }])]],
    ]);
    const out = join(root, 'out');

    const { page, errors, workbench, pick } = await openDesignTab(openPage);
    await pick.and(page.locator(':focus')).waitFor();

    const tools = workbench.getByRole('definition').filter({ hasText: 'Python 3' });
    await tools.waitFor();
    assert.match(await workbench.locator('.sketch-python').innerText(), /可用 Python 3\.\d+.*（python3）/);
    assert.match(await workbench.locator('.sketch-playwright').innerText(), /已安装/);
    assert.equal(
      await workbench.locator('.sketch-skill').innerText(),
      `可用 ${join(home, '.gemini', 'config', 'skills', 'sketch-to-web')}`,
    );
    assert.match(await workbench.locator('.sketch-templates').innerText(), /HTML 缺失 · Vue 缺失/);

    await backend.answerDialog('file', design);
    await pick.click();
    const boards = workbench.getByRole('table', { name: '画板' });
    await boards.waitFor();
    const ticked = async (name) => workbench.getByRole('checkbox', { name, exact: true }).isChecked();
    assert.deepEqual(
      [await ticked('首页'), await ticked('封面'), await ticked('详情缺图'), await ticked('后台')],
      [true, false, true, true],
    );
    assert.match(await boards.getByRole('row', { name: /封面/ }).innerText(), /封面页/);
    assert.match(await boards.getByRole('row', { name: /详情缺图/ }).innerText(), /375×1600\s+手机\s+长页/);
    assert.match(await boards.getByRole('row', { name: /后台/ }).innerText(), /PC/);
    assert.equal(await workbench.locator('details.sketch-stats').getAttribute('open'), '', 'warnings open the statistics');
    await workbench.getByRole('list', { name: '提醒' }).getByText('存在未覆盖图层类').waitFor();
    const title = workbench.getByRole('textbox', { name: '标题' });
    await title.and(page.locator(':focus')).waitFor();
    assert.equal(await title.inputValue(), 'Shop');
    await title.fill('<b>商城</b>');
    await workbench.getByRole('textbox', { name: '输出目录' }).fill(out);
    await checkA11yThemes(page, '原型工作台 设计稿 with an inspected file');

    await workbench.getByRole('button', { name: '生成', exact: true }).click();
    const hub = page.frameLocator('.sketch-hub-frame');
    await hub.locator('#stTitle', { hasText: '首页' }).waitFor();
    assert.equal(await hub.locator('h1').innerText(), '<b>商城</b> · 像素级原型聚合页');
    assert.match(await hub.locator('header .sub').innerText(), /共 3 页 · 跳过画板：封面/);
    const generated = workbench.getByRole('list', { name: '生成的页面' });
    assert.deepEqual(await generated.getByRole('button').allInnerTexts(), [
      '聚合页',
      '首页\np01.html',
      '详情缺图\np02.html',
      '后台\np03.html',
    ]);
    assert.equal(await workbench.locator('.sketch-out-dir').innerText(), out);

    const shoot = workbench.getByRole('button', { name: '截图自检' });
    await shoot.and(page.locator(':focus')).waitFor();
    await workbench.getByRole('spinbutton', { name: '截图宽度' }).fill('200');
    await shoot.click();
    const shots = workbench.getByRole('list', { name: '截图' });
    await shots.getByRole('img').nth(2).waitFor();
    assert.deepEqual(await shots.locator('figcaption').allInnerTexts(), ['p01.html', 'p02.html', 'p03.html']);
    assert.equal(await shots.getByRole('img').first().evaluate((img) => img.naturalWidth > 0), true);
    const failed = workbench.getByRole('region', { name: '资源加载失败' });
    assert.match(await failed.innerText(), /资源加载失败（1）\s+\/assets\/img\/missing\.png 404/);
    assert.match(await workbench.getByRole('region', { name: '截图失败' }).innerText(), /截图失败（0）\s+无/);
    await checkA11yThemes(page, '原型工作台 设计稿 with its shots');
    await shoot.and(page.locator(':focus')).waitFor();
    // The folder goes on to publishing.
    await workbench.locator('.sketch-publish').waitFor();
    assert.deepEqual(errors, []);
  });
});

test('the hub page opens by fragment, builds its grid once, shows its tokens and takes titles as text', { skip }, async () => {
  await withBackend(browser(), async (backend) => {
    const root = realpathSync(backend.root);
    const project = join(root, 'proj');
    cpSync(join(fixtures, 'sketch-to-web'), join(project, '.agents', 'skills', 'sketch-to-web'), { recursive: true });
    const design = join(root, 'Hub.sketch');
    writeSketch(design, [
      ['', [board('<b>粗</b>', 375, 812, layers), board('二', 200, 500, layers)]],
      ['PC', [board('三', 1440, 900, layers)]],
    ]);
    const result = await backend.invoke('sketch_generate_html', {
      req: { srcPath: design, selectedIndices: [], title: '', outDir: '', projectPath: project },
    });
    assert.equal(result.outDir, join(project, '产出', 'prototype-Hub'));
    const page = await browser().newPage();
    try {
      const hubUrl = result.indexUrl.replace(/\?.*$/, '');
      await page.goto(`${hubUrl}#p03`);
      await page.locator('#stTitle', { hasText: '三' }).waitFor();
      assert.equal(await page.locator('#stDim').innerText(), 'p03.html · 1440x900');
      assert.equal(await page.locator('#frame').getAttribute('src'), 'pages/p03.html');

      await page.goto(`${hubUrl}#p99`);
      await page.reload();
      await page.locator('#stTitle', { hasText: '<b>粗</b>' }).waitFor();
      assert.equal(new URL(page.url()).hash, '#p01', 'a missing fragment opens the first page');
      assert.equal(await page.locator('#nav b').count(), 0, 'a title is text, never markup');
      assert.deepEqual(await page.locator('#nav .grp').allInnerTexts(), ['默认页面\n2', 'PC\n1']);
      assert.deepEqual(await page.locator('#nav .item').allInnerTexts(), ['<b>粗</b>\n手机', '二\n手机', '三\nPC']);

      await page.locator('#nav .item', { hasText: '二' }).click();
      assert.deepEqual(await page.locator('#device').evaluate((d) => [d.style.width, d.style.height]), ['320px', '640px']);
      assert.equal(new URL(page.url()).hash, '#p02');

      await page.locator('#vGrid').click();
      await page.locator('#gridWrap .card').nth(2).waitFor();
      await page.locator('#vSingle').click();
      await page.locator('#vGrid').click();
      assert.equal(await page.locator('#gridWrap .card').count(), 3, 'the grid is built once');
      assert.equal(await page.locator('#stageSingle').isVisible(), false);
      await page.locator('#gridWrap .card', { hasText: '三' }).click();
      await page.locator('#stTitle', { hasText: '三' }).waitFor();
      assert.equal(await page.locator('#stageSingle').isVisible(), true);

      assert.equal(await page.locator('#tokensPanel').isVisible(), false);
      await page.locator('#btnTokens').click();
      await page.locator('#tokensPanel').waitFor();
      assert.deepEqual(await page.locator('#tkColors .sw').allInnerTexts(), ['#111111', '#3366ff']);
      assert.equal(await page.locator('#tkSizes').innerText(), '16px (3) · 14px (3)');
      await page.locator('#btnTokens').click();
      assert.equal(await page.locator('#tokensPanel').isVisible(), false);
    } finally {
      await page.close();
    }
  });
});

test('every board is ticked when all are suggested for skipping, and a failed inspection is told', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const root = realpathSync(backend.root);
    installSkill(join(root, 'backend', 'home'));
    const design = join(root, 'Kit.sketch');
    writeSketch(design, [['规范', [board('封面', 375, 812, layers), board('组件库', 800, 600, layers)]]]);
    const broken = join(root, 'broken.sketch');
    execFileSync('python3', ['-c', 'import sys; open(sys.argv[1], "w").write("not a zip")', broken]);

    const { page, errors, workbench, pick } = await openDesignTab(openPage);

    await backend.answerDialog('file', broken);
    await pick.click();
    const refusal = workbench.getByRole('alert').filter({ hasText: '盘点 .sketch 失败' });
    await refusal.waitFor();
    // The interpreter's own words only in brackets after the explanation, never its traceback.
    assert.match(await refusal.innerText(), /盘点 \.sketch 失败：文件无法按 \.sketch 格式读取.*（zipfile\.BadZipFile: File is not a zip file）/);
    assert.doesNotMatch(await refusal.innerText(), /Traceback|File "/);
    await checkA11yThemes(page, '原型工作台 设计稿 with a failed inspection');
    await pick.and(page.locator(':focus')).waitFor();

    await backend.answerDialog('file', design);
    await pick.click();
    await workbench.getByRole('table', { name: '画板' }).waitFor();
    assert.equal(await workbench.getByRole('alert').count(), 0);
    for (const name of ['封面', '组件库']) {
      assert.equal(await workbench.getByRole('checkbox', { name }).isChecked(), true, name);
    }
    assert.equal(await workbench.locator('details.sketch-stats').getAttribute('open'), null, 'no warnings, closed');
    await workbench.getByRole('checkbox', { name: '封面' }).uncheck();
    await workbench.getByRole('checkbox', { name: '组件库' }).uncheck();
    assert.equal(await workbench.getByRole('button', { name: '生成', exact: true }).isDisabled(), true);
    assert.deepEqual(errors, []);
  });
});

// The prototype workbench against the real backend: a mounted folder shows its pages in a frame of
// their size, a new prototype comes from a template, and a folder is published to a test server
// (the stand-in ssh runs the remote side here, the real rsync syncs through it) and revoked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkA11yThemes, withBackend } from './harness.mjs';
import { sharedBrowser, skip } from './standin_project.mjs';

const browser = sharedBrowser();
const here = dirname(fileURLToPath(import.meta.url));
// The backend finds the stand-in ssh first; rsync is the system's.
process.env.PATH = `${join(here, '..', '..', 'tests', 'fixtures', 'bin')}:${process.env.PATH}`;

function write(path, text) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
}

test('a folder is mounted and previewed, one is made from a template, and a publish is confirmed and revoked', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const root = realpathSync(backend.root);
    const proto = join(root, 'proto');
    write(join(proto, 'index.html'), '<h1>入口</h1>');
    write(join(proto, 'pages', 'admin.html'), '<h1>后台首页</h1>');
    write(join(proto, 'pages', 'home.html'), '<h1>手机首页</h1>');
    write(join(proto, '.env'), 'SECRET=1');
    const template = join(root, 'backend', 'home', '.gemini', 'config', 'templates', '原型聚合页-html');
    write(join(template, 'index.html'), '<h1>模板</h1>');
    write(join(template, 'pages', 'start.html'), '<h1>模板页</h1>');
    const parent = join(root, 'made');
    mkdirSync(parent);
    const remote = join(root, 'remote');
    mkdirSync(remote);

    const { page, errors } = await openPage();
    page.setDefaultTimeout(20000);
    await page.locator('.sidebar').getByRole('button', { name: '原型工作台' }).click();
    const workbench = page.locator('.sketch-page');
    await workbench.getByRole('heading', { name: '原型工作台' }).waitFor();
    assert.equal(await workbench.getByRole('tab', { name: '原型' }).getAttribute('aria-selected'), 'true');
    const mount = workbench.getByRole('button', { name: '挂载文件夹' });
    await mount.and(page.locator(':focus')).waitFor();

    await backend.answerDialog('folder', remote);
    await mount.click();
    await workbench.getByRole('alert').filter({ hasText: '目录下未找到 index.html 或 dist/index.html' }).waitFor();
    await backend.answerDialog('folder', proto);
    await mount.click();
    await workbench.locator('.sketch-title', { hasText: 'proto' }).waitFor();
    assert.equal(await workbench.getByRole('alert').count(), 0);
    const port = Number(await workbench.locator('.sketch-port').innerText());
    assert.ok(port > 0);
    const pages = workbench.getByRole('list', { name: '页面' });
    assert.deepEqual(await pages.getByRole('button').allInnerTexts(), ['admin\nPC', 'home\n手机']);
    const frame = workbench.locator('.sketch-frame');
    await page.frameLocator('.sketch-frame').getByRole('heading', { name: '后台首页' }).waitFor();
    assert.deepEqual(await frame.evaluate((f) => [f.style.width, f.style.height]), ['1280px', '820px']);
    await pages.getByRole('button', { name: /home/ }).click();
    await page.frameLocator('.sketch-frame').getByRole('heading', { name: '手机首页' }).waitFor();
    assert.deepEqual(await frame.evaluate((f) => [f.style.width, f.style.height]), ['390px', '844px']);
    assert.equal(await workbench.getByRole('button', { name: '新窗口打开' }).isEnabled(), true);
    await checkA11yThemes(page, '原型工作台 with a folder mounted');
    // Hidden files stay private to the machine.
    assert.equal((await fetch(`http://127.0.0.1:${port}/.env`)).status, 404);

    await backend.answerDialog('folder', parent);
    await workbench.getByRole('button', { name: '从模板新建' }).click();
    await workbench.locator('.sketch-title', { hasText: 'prototype-html' }).waitFor();
    await page.frameLocator('.sketch-frame').getByRole('heading', { name: '模板页' }).waitFor();
    assert.equal(readFileSync(join(parent, 'prototype-html', 'pages', 'start.html'), 'utf8'), '<h1>模板页</h1>');
    // The first mount's view let go of its server: the page closes it once nothing shows it.
    const refused = () => fetch(`http://127.0.0.1:${port}/`).then(() => false, () => true);
    for (let tries = 0; !(await refused()); tries++) {
      assert.ok(tries < 100, 'the unused server still answers');
      await new Promise((ok) => setTimeout(ok, 50));
    }

    await backend.answerDialog('folder', proto);
    await mount.click();
    await workbench.locator('.sketch-title', { hasText: 'proto' }).waitFor();

    // The mounted folder stays mounted when the page is left and shown again, and across a reload.
    await page.locator('.sidebar').getByRole('button', { name: '用量' }).click();
    await workbench.waitFor({ state: 'detached' });
    await page.locator('.sidebar').getByRole('button', { name: '原型工作台' }).click();
    await workbench.locator('.sketch-title', { hasText: 'proto' }).waitFor();
    await page.reload();
    await workbench.locator('.sketch-title', { hasText: 'proto' }).waitFor();
    await page.frameLocator('.sketch-frame').getByRole('heading', { name: '后台首页' }).waitFor();

    const publish = workbench.getByRole('region', { name: '发布到测试服' });
    await publish.getByRole('button', { name: '添加服务器' }).click();
    const form = publish.getByRole('form', { name: '测试服务器' });
    await form.getByLabel('名称').and(page.locator(':focus')).waitFor();
    await form.getByLabel('名称').fill('本机测试');
    await form.getByLabel('SSH 主机').fill(' tester@box ');
    await form.getByLabel('远端静态根目录').fill('relative/root');
    await form.getByRole('button', { name: '保存服务器' }).click();
    await publish.getByRole('alert').filter({ hasText: '远端静态根目录必须为非根目录的绝对路径' }).waitFor();
    await form.getByLabel('远端静态根目录').fill(`${remote}/`);
    await form.getByLabel('公开访问地址').fill('https://proto.example.com/');
    await form.getByRole('button', { name: '保存服务器' }).click();
    await form.waitFor({ state: 'detached' });
    assert.match(await publish.getByLabel('测试服务器').locator('option:checked').innerText(), /本机测试 — tester@box:22/);

    await publish.getByRole('button', { name: '预检' }).click();
    await publish.getByRole('alert').filter({ hasText: '发布目录名仅支持小写字母' }).waitFor();
    await publish.getByLabel('发布目录名').fill('Walk-Demo');
    await publish.getByRole('button', { name: '预检' }).click();
    const plan = publish.getByLabel('发布计划');
    await plan.locator('.sketch-target', { hasText: `tester@box:22:${remote}/walk-demo` }).waitFor();
    assert.equal(await plan.locator('.sketch-counts').innerText(), '将覆盖 0 个文件，删除 0 个文件');
    await checkA11yThemes(page, '原型工作台 with a publish plan');
    await plan.getByRole('button', { name: '确认发布' }).click();
    const receipt = publish.getByLabel('发布回执');
    await receipt.locator('.sketch-address', { hasText: 'https://proto.example.com/walk-demo/' }).waitFor();
    assert.equal(readFileSync(join(remote, 'walk-demo', 'pages', 'home.html'), 'utf8'), '<h1>手机首页</h1>');
    assert.equal(existsSync(join(remote, 'walk-demo', '.env')), false);
    const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('quelt.prototypeReceipts')));
    assert.equal(kept.length, 1);
    assert.equal(kept[0].slug, 'walk-demo');
    assert.equal(kept[0].receipt.length, 101);

    // Revoking deletes the folder on the server: asked first, Escape keeps it.
    await receipt.getByRole('button', { name: '撤回' }).click();
    const ask = receipt.getByRole('group', { name: '确认撤回' });
    await ask.getByText('撤回会立即删除服务器上已发布的目录，访问地址随之失效，无法恢复。').waitFor();
    await ask.getByRole('button', { name: '取消' }).and(page.locator(':focus')).waitFor();
    await checkA11yThemes(page, '原型工作台 asking before a revoke');
    await page.keyboard.press('Escape');
    await ask.waitFor({ state: 'detached' });
    assert.equal(existsSync(join(remote, 'walk-demo', 'pages', 'home.html')), true);
    await receipt.getByRole('button', { name: '撤回' }).click();
    await ask.getByRole('button', { name: '确认撤回' }).click();
    await publish.locator('.sketch-message', { hasText: `已从测试服移除 ${remote}/walk-demo` }).waitFor();
    assert.equal(existsSync(join(remote, 'walk-demo')), false);
    assert.equal(await receipt.count(), 0);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('quelt.prototypeReceipts'))), []);
    assert.deepEqual(errors, []);
  });
});

test('on a fresh install the workbench names what is missing and where it goes', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { page, errors } = await openPage();
    page.setDefaultTimeout(20000);
    await page.locator('.sidebar').getByRole('button', { name: '原型工作台' }).click();
    const workbench = page.locator('.sketch-page');
    await workbench.getByText('未找到「原型聚合页-html」模板，无法从模板新建。', { exact: false }).waitFor();
    assert.match(await workbench.locator('.sketch-template-missing').innerText(), /~\/\.gemini\/config\/templates\/原型聚合页-html/);
    assert.equal(await workbench.getByRole('button', { name: '从模板新建' }).isDisabled(), true);
    await checkA11yThemes(page, '原型工作台 on a fresh install');

    // The design tab: no pick until the skill is there; once put in place, a new detection offers it.
    await workbench.getByRole('tab', { name: '设计稿' }).click();
    const skill = workbench.locator('.sketch-skill');
    await skill.getByText('未找到 sketch-to-web 技能目录', { exact: false }).waitFor();
    assert.match(await skill.innerText(), /~\/\.gemini\/config\/skills\/sketch-to-web\//);
    const pick = workbench.getByRole('button', { name: '选择 .sketch 文件' });
    assert.equal(await pick.isDisabled(), true);
    await checkA11yThemes(page, '原型工作台 设计稿 without its skill');
    const home = join(realpathSync(backend.root), 'backend', 'home');
    cpSync(join(here, '..', '..', 'tests', 'fixtures', 'sketch', 'sketch-to-web'), join(home, '.gemini', 'config', 'skills', 'sketch-to-web'), { recursive: true });
    await workbench.getByRole('button', { name: '重新检测' }).click();
    await skill.locator('.sketch-ok').waitFor();
    assert.equal(await pick.isEnabled(), true);
    assert.deepEqual(errors, []);
  });
});

// The 文生图 section of the settings page against the real backend and a stand-in provider: two
// profiles added, one tested with its stored key, the other made current, one deleted, the other's
// key cleared after asking, the MCP switch turned off; no stored key ever reaches the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { checkA11yThemes, openRealShell, startBackend } from './harness.mjs';
import { freePort, until, withImagenSettings } from './imagen_fixtures.mjs';
import { sharedBrowser, skip } from './standin_project.mjs';

const browser = sharedBrowser();
const KEY_A = 'sk-walk-secret-aaaa1111';
const KEY_B = 'sk-walk-secret-bbbb2222';

const savedImagen = (backend) =>
  JSON.parse(readFileSync(join(backend.root, 'backend', 'data', 'quelt', 'config.json'), 'utf8')).settings.imagen;

// Answers the model list and records who asked with what.
async function modelList() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push({ url: req.url, authorization: req.headers.authorization });
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end('{"data":[]}');
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    seen,
    base: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

async function addProfile(section, page, { name, base, key }) {
  await section.getByRole('button', { name: '添加渠道' }).click();
  const form = section.getByRole('group', { name: '新建渠道' });
  // Typing goes to the first field.
  await until(async () => (await page.evaluate(() => document.activeElement?.getAttribute('name'))) === 'imagen-name',
    'focus in the name field');
  await form.locator('[name=imagen-name]').fill(name);
  await form.locator('[name=imagen-base]').fill(base);
  await form.locator('[name=imagen-key]').fill(key);
  await form.locator('[name=imagen-model]').fill('gpt-image-2');
  await form.locator('[name=imagen-mode]').selectOption('sync');
  await form.getByRole('button', { name: '保存渠道' }).click();
  await form.waitFor({ state: 'detached' });
}

test('profiles are added, tested, made current and deleted, and the MCP switch turns off', { skip }, async () => {
  const port = await freePort();
  const provider = await modelList();
  const backend = await startBackend({ prepare: withImagenSettings({ port, mcpEnabled: true }) });
  let page;
  try {
    ({ page } = await openRealShell(browser(), backend));
    page.setDefaultTimeout(15000);
    await page.locator('.sidebar-settings').click();
    const section = page.locator('section[aria-label="文生图"]');
    await section.getByRole('heading', { name: '文生图' }).waitFor();
    const status = section.getByRole('group', { name: '文生图 MCP 状态' });
    await status.getByText('MCP 已注册（quelt-image）').waitFor();
    await status.getByText(`本地服务运行中，端口 ${port}`).waitFor();

    await addProfile(section, page, { name: '渠道甲', base: `${provider.base}/v1`, key: KEY_A });
    await addProfile(section, page, { name: '渠道乙', base: provider.base, key: KEY_B });
    const rows = section.locator('.imagen-profile');
    await until(async () => (await rows.count()) === 2, 'two profiles');
    const first = rows.filter({ hasText: '渠道甲' });
    const second = rows.filter({ hasText: '渠道乙' });
    assert.match(await first.innerText(), /当前/, 'the first one added is current');
    assert.match(await first.locator('.imagen-key-mask').innerText(), /^••••1111$/);

    // Tested with the stored key: the form's key is blank, the mask its placeholder.
    await first.getByRole('button', { name: '编辑' }).click();
    const form = section.getByRole('group', { name: '编辑渠道' });
    assert.equal(await form.locator('[name=imagen-key]').inputValue(), '');
    assert.equal(await form.locator('[name=imagen-key]').getAttribute('placeholder'), '••••1111');
    await form.getByRole('button', { name: '测试连接' }).click();
    const verdict = form.locator('.imagen-test-result');
    await verdict.waitFor();
    assert.match(await verdict.innerText(), /^连接成功（HTTP 200 · \d+ms）（耗时 \d+ms）$/);
    assert.deepEqual(provider.seen.at(-1), { url: '/v1/models', authorization: `Bearer ${KEY_A}` });
    // Nothing listening: said in Chinese first, the library's text after it in brackets without its own time.
    const closed = await freePort();
    await form.locator('[name=imagen-base]').fill(`http://127.0.0.1:${closed}/v1`);
    await form.getByRole('button', { name: '测试连接' }).click();
    await verdict.filter({ hasText: '无法连接到接口地址' }).waitFor({ timeout: 20000 });
    assert.match(await verdict.innerText(), /^无法连接到接口地址：服务可能未启动，或地址、端口有误（[^）]*Failed to connect[^）]*）（耗时 \d+ms）$/);
    assert.doesNotMatch(await verdict.innerText(), /after \d+ ms/);
    await checkA11yThemes(page, '设置 文生图 editing a profile with a failed test');
    await form.getByRole('button', { name: '取消' }).click();

    await second.getByRole('button', { name: '设为当前' }).click();
    await second.locator('.imagen-badge').waitFor();
    assert.equal(await first.locator('.imagen-badge').count(), 0);

    // Deleting asks first.
    await first.getByRole('button', { name: '删除' }).click();
    await first.getByRole('button', { name: '确认删除' }).click();
    await until(async () => (await rows.count()) === 1, 'one profile left');
    assert.match(await rows.first().innerText(), /渠道乙/);

    // Clearing the key asks first; keeping it changes nothing.
    const left = rows.first();
    await left.getByRole('button', { name: '清除密钥' }).click();
    const ask = left.getByRole('group', { name: '确认清除密钥' });
    assert.match(await ask.innerText(), /清除渠道「渠道乙」的密钥？/);
    await page.waitForFunction(() => document.activeElement?.textContent === '保留');
    await checkA11yThemes(page, '设置 文生图 asking before a key is cleared');
    await ask.getByRole('button', { name: '保留' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(savedImagen(backend).profiles[0].apiKey, KEY_B);
    await left.getByRole('button', { name: '清除密钥' }).click();
    await ask.getByRole('button', { name: '确认清除' }).click();
    await left.locator('.imagen-key-mask', { hasText: '未设置密钥' }).waitFor();
    assert.equal(await left.getByRole('button', { name: '清除密钥' }).count(), 0);
    const cleared = savedImagen(backend);
    assert.equal(cleared.profiles[0].apiKey, '');
    assert.equal(cleared.profiles[0].name, '渠道乙', 'the rest of the profile stays');
    assert.equal(cleared.apiKey, '', 'the current copy follows');

    await section.locator('[name=imagen-mcp]').uncheck();
    await status.getByText('MCP 未注册').waitFor();

    const html = await page.content();
    for (const key of [KEY_A, KEY_B]) assert.ok(!html.includes(key), 'a stored key on the page');
    const token = savedImagen(backend).token;
    assert.ok(token.length > 0);
    const answers = JSON.stringify([await backend.invoke('get_config'), await backend.invoke('imagen_settings_get')]);
    assert.ok(!answers.includes(token), 'the service token in an answer');
  } finally {
    await page?.close();
    await backend.close();
    await provider.close();
  }
});

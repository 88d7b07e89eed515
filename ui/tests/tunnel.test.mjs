// The 隧道 page against the real backend, without a relay: the hint to turn the relay on, the
// master switch, a mapping added with its public URL, a bad prefix's and an internal port's
// refusal by their fields, the secret kept hidden, an empty one refused and a stored one cleared
// after asking, a mapping switched off, edited and removed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { checkA11yThemes, freePort, sharedBrowser, skip, withBackend as withRealBackend } from './harness.mjs';

const browser = sharedBrowser();

const withBackend = (work) =>
  withRealBackend(browser(), work, {
    ready: (page) => page.locator('.status-bar', { hasText: '配置已加载' }).waitFor(),
  });

const savedSettings = (backend) =>
  JSON.parse(readFileSync(join(backend.root, 'backend', 'data', 'quelt', 'config.json'), 'utf8')).settings;

test('mappings are added, refused by their field, switched off, edited and removed on the tunnels page', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    // A relay address gives the public URLs; the relay itself stays off.
    const config = await backend.invoke('get_config');
    await backend.invoke('update_settings', { settings: { ...config.settings, mobileRelayUrl: 'wss://relay.example.net:8443/ws' } });
    const { page, errors } = await openPage();
    await page.locator('.sidebar button', { hasText: '隧道' }).click();
    const state = page.getByLabel('隧道状态');
    await state.getByText('中继未开启', { exact: false }).waitFor();
    assert.match(await state.locator('.tunnel-link-state').innerText(), /设置 → 移动端/);

    // The prefix is where typing goes first.
    const form = page.locator('.tunnel-form').last();
    const prefix = form.getByLabel('子域名前缀');
    const port = form.getByLabel('本地端口');
    await page.waitForFunction(() => document.activeElement?.getAttribute('placeholder') === '例如 demo');

    await state.getByLabel('开启公网隧道').check();
    await page.waitForFunction(() => document.querySelector('.tunnel-master input')?.checked === true);
    assert.equal((await backend.invoke('tunnel_status')).enabled, true);

    await prefix.fill('-bad');
    await port.fill('3000');
    await form.getByRole('button', { name: '添加' }).click();
    await form.locator('.tunnel-field-error').waitFor();
    assert.equal(
      await prefix.locator('xpath=..').locator('.tunnel-field-error').innerText(),
      '子域名前缀只能含小写字母/数字/连字符，首尾为字母或数字，且不能是保留字',
    );
    await prefix.fill('web');
    await port.fill(String(config.settings.hookPort));
    await form.getByRole('button', { name: '添加' }).click();
    await port.locator('xpath=..').getByText('该端口为本应用内部服务端口，不能对外映射').waitFor();
    assert.equal(savedSettings(backend).tunnelMappings.length, 0, 'a refusal saves nothing');
    await checkA11yThemes(page, '隧道 with a refused field');

    const local = await freePort();
    await prefix.fill(' Demo ');
    await port.fill(String(local));
    await form.getByRole('button', { name: '添加' }).click();
    const row = page.getByLabel('映射 demo');
    await row.waitFor();
    assert.equal(await row.locator('.tunnel-port').innerText(), `127.0.0.1:${local}`);
    assert.equal(await row.locator('.tunnel-state').innerText(), '未生效');
    assert.equal(await row.locator('.tunnel-url code').innerText(), 'https://demo.relay.example.net/');
    assert.equal(await prefix.inputValue(), '', 'the form is ready for the next one');
    assert.deepEqual(
      savedSettings(backend).tunnelMappings.map(({ subdomain, localPort, enabled }) => ({ subdomain, localPort, enabled })),
      [{ subdomain: 'demo', localPort: local, enabled: true }],
    );

    // An empty save is refused in words and clears nothing.
    const secretField = state.getByLabel('中继密钥', { exact: false });
    await state.getByRole('button', { name: '保存密钥' }).click();
    await page.getByText('请输入中继密钥；要清除已保存的密钥，请使用「清除密钥」').waitFor();
    assert.equal(await page.getByText('密钥已保存').count(), 0);
    assert.equal(await state.getByRole('button', { name: '清除密钥' }).count(), 0, 'nothing to clear yet');
    await checkA11yThemes(page, '隧道 with a mapping and a refused secret');

    // The secret never comes back to the page.
    await secretField.fill('  hush-7  ');
    await state.getByRole('button', { name: '保存密钥' }).click();
    await state.getByText('（已设置）').waitFor();
    await page.getByText('密钥已保存').waitFor();
    assert.equal(savedSettings(backend).tunnelSecret, 'hush-7');
    assert.ok(!(await page.content()).includes('hush-7'));
    const shown = await backend.invoke('get_config');
    assert.ok(!JSON.stringify(shown).includes('hush'));
    assert.equal(shown.settings.hasTunnelSecret, true);

    // Saving the empty field again keeps it; clearing is asked for and then done.
    await state.getByRole('button', { name: '保存密钥' }).click();
    await page.getByText('请输入中继密钥；要清除已保存的密钥，请使用「清除密钥」').waitFor();
    assert.equal(savedSettings(backend).tunnelSecret, 'hush-7');
    await state.getByRole('button', { name: '清除密钥' }).click();
    await page.waitForFunction(() => document.activeElement?.textContent === '保留');
    await checkA11yThemes(page, '隧道 asking before the secret is cleared');
    await state.getByRole('button', { name: '确认清除' }).click();
    await state.getByText('（未设置）').waitFor();
    await page.getByText('密钥已清除').waitFor();
    assert.equal(savedSettings(backend).tunnelSecret, '');
    await secretField.fill('hush-7');
    await state.getByRole('button', { name: '保存密钥' }).click();
    await state.getByText('（已设置）').waitFor();

    await row.getByLabel('启用').uncheck();
    await page.waitForFunction(() => document.querySelector('.tunnel-row .tunnel-toggle input')?.checked === false);
    // The box shows the click at once; the settings file follows the command.
    for (let i = 0; i < 200 && savedSettings(backend).tunnelMappings[0].enabled !== false; i++) {
      await new Promise((ok) => setTimeout(ok, 50));
    }
    assert.equal(savedSettings(backend).tunnelMappings[0].enabled, false);

    await row.getByRole('button', { name: '编辑' }).click();
    const edit = row.locator('.tunnel-form');
    await page.waitForFunction(() => document.activeElement?.closest('.tunnel-row.editing') !== null);
    await checkA11yThemes(page, '隧道 editing a mapping');
    await edit.getByLabel('本地端口').fill(String(local + 1));
    await edit.getByRole('button', { name: '保存' }).click();
    await page.getByLabel('映射 demo').locator('.tunnel-port', { hasText: String(local + 1) }).waitFor();

    // Escape cancels the deletion; asked again, Enter confirms it.
    await page.getByLabel('映射 demo').getByRole('button', { name: '删除' }).click();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '确认删除');
    await page.keyboard.press('Escape');
    await page.getByLabel('映射 demo').getByRole('button', { name: '确认删除' }).waitFor({ state: 'detached' });
    assert.equal(savedSettings(backend).tunnelMappings.length, 1);
    await page.getByLabel('映射 demo').getByRole('button', { name: '删除' }).click();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '确认删除');
    await page.keyboard.press('Enter');
    await page.getByText('还没有映射', { exact: false }).waitFor();
    assert.deepEqual(savedSettings(backend).tunnelMappings, []);
    assert.deepEqual(errors, []);
  });
});

// The phone gateway from the settings page against the real backend: switched on, it shows where
// and with which token a phone pairs; a phone (a WebSocket of the browser's own) that says hello
// is counted; unbinding drops it and shows a new token.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { checkA11yThemes, freePort, launchBrowser, harnessBinary, withBackend as withRealBackend } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';

let browser;

before(async () => {
  if (!skip) browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const withBackend = (work) =>
  withRealBackend(browser, work, {
    ready: (page) => page.locator('.status-bar', { hasText: '配置已加载' }).waitFor(),
  });

// A phone: a page whose WebSocket authenticates with `token`; resolves with what the gateway
// answered first.
async function connectPhone(phone, port, token) {
  // From the phone page the gateway serves, as a phone opens it: the gateway refuses foreign origins.
  await phone.goto(`http://127.0.0.1:${port}/`);
  return phone.evaluate(
    ({ port, token }) =>
      new Promise((ok, fail) => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
        window.phoneClosed = new Promise((closed) => ws.addEventListener('close', () => closed(true)));
        ws.onopen = () => ws.send(JSON.stringify({ type: 'hello', token }));
        ws.onmessage = (e) => ok(JSON.parse(e.data));
        ws.onerror = () => fail(new Error('the phone could not connect'));
      }),
    { port, token },
  );
}

test('a phone pairs with the token the settings show, is counted, and unbinding drops it', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const { page, errors } = await openPage();
    await page.locator('.sidebar-settings').click();
    const port = await freePort();
    await page.locator('#setting-mobilePort').fill(String(port));
    await page.locator('#setting-mobileEnabled').setChecked(true);
    await page.getByRole('button', { name: '保存设置' }).click();
    await page.locator('.settings-page .save-ok').waitFor();

    const panel = page.getByLabel('手机连接');
    // The panel asks for the gateway's status once the save has started it.
    // The address to open on the phone, each with its copy button.
    await panel.locator('.mobile-addresses li').first().waitFor();
    const addresses = await panel.locator('.mobile-addresses li code').allInnerTexts();
    assert.ok(addresses.length > 0);
    for (const a of addresses) assert.match(a, new RegExp(`^http://\\d+\\.\\d+\\.\\d+\\.\\d+:${port}/$`));
    await panel.getByRole('button', { name: `复制 ${addresses[0]}` }).click();
    await panel.getByText('地址已复制，在手机浏览器中打开后填入配对令牌').waitFor();
    assert.match(await panel.getByText('局域网连接未加密', { exact: false }).innerText(), /可信的网络/);
    // Hidden until asked for.
    assert.doesNotMatch(await panel.locator('.mobile-token').innerText(), /[0-9a-f]{8}-/);
    await panel.getByRole('button', { name: '显示' }).click();
    const token = await panel.locator('.mobile-token').innerText();
    assert.match(token, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(await panel.locator('.mobile-count').innerText(), '0');
    await checkA11yThemes(page, '设置 with the phone gateway on');

    const phone = await browser.newPage();
    try {
      assert.deepEqual(await connectPhone(phone, port, token), { type: 'ok', what: 'hello' });
      await panel.locator('.mobile-count', { hasText: '1' }).waitFor();
      await checkA11yThemes(phone, 'the phone page the gateway serves');

      await panel.getByRole('button', { name: '解除配对' }).click();
      // The keyboard goes to the confirmation, the click that comes next.
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), '确认解除配对');
      await page.keyboard.press('Enter');
      await panel.locator('.mobile-count', { hasText: '0' }).waitFor();
      assert.equal(await phone.evaluate(() => window.phoneClosed), true);
      const fresh = await panel.locator('.mobile-token').innerText();
      assert.match(fresh, /^[0-9a-f]{8}-/);
      assert.notEqual(fresh, token);
      assert.equal((await backend.invoke('mobile_status')).token, fresh);
    } finally {
      await phone.close();
    }
    assert.deepEqual(errors, []);
  });
});

// The whole image page against the real backend and a stand-in provider: a new conversation, a
// pasted reference, a generation watched from 生成中 to its thumbnails, the large view, one image
// deleted, the page reloaded with its conversation and tiles, and the task deleted.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { checkA11yThemes, startBackend } from './harness.mjs';
import { freePort, openImagenPage, until, withImagenSettings } from './imagen_fixtures.mjs';
import { sharedBrowser, skip } from './standin_project.mjs';

const browser = sharedBrowser();
const TOKEN = 'imagen-page-token';
// A small opaque picture, and one transparent pixel.
const PNG_OPAQUE = 'iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGM4UaEBRww4OQBQxhDhqjivfwAAAABJRU5ErkJggg==';
const PNG_1X1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

// The OpenAI-style generations endpoint: each request waits until released, then gets `n` images.
async function fakeProvider() {
  const provider = { pending: [], bodies: [] };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      provider.bodies.push(Buffer.concat(chunks).toString('utf8'));
      provider.pending.push(res);
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  provider.base = `http://127.0.0.1:${server.address().port}/`;
  provider.release = (n) => {
    for (const res of provider.pending.splice(0)) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ data: Array.from({ length: n }, () => ({ b64_json: PNG_OPAQUE })) }));
    }
  };
  provider.close = () => new Promise((ok) => {
    server.closeAllConnections();
    server.close(ok);
  });
  return provider;
}

// A picture pasted into the composer, as the clipboard hands it over.
async function pastePicture(page, target, base64, name) {
  await target.evaluate((el, [data, fileName]) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], fileName, { type: 'image/png' }));
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true }));
  }, [base64, name]);
}

test('a conversation is made, generated in, reloaded and cleaned up', { skip }, async () => {
  const port = await freePort();
  const provider = await fakeProvider();
  const backend = await startBackend({
    prepare: withImagenSettings({ baseUrl: provider.base, apiKey: 'key', mode: 'sync', model: 'gpt-image-2', port, token: TOKEN }),
  });
  let page;
  try {
    let opened = await openImagenPage(browser(), backend);
    page = opened.page;
    let imagen = opened.imagen;
    const prompt = imagen.getByLabel('提示词', { exact: true });
    await prompt.and(page.locator(':focus')).waitFor();

    // A new conversation is listed first and taken.
    const conversations = imagen.locator('.imagen-conversation');
    // The stored list first (there is always one to write in).
    await conversations.first().waitFor();
    const before = await conversations.count();
    await imagen.locator('.imagen-conversations > button.imagen-new', { hasText: '新对话' }).click();
    await until(async () => (await conversations.count()) === before + 1, 'the new conversation');
    const active = imagen.locator('.imagen-conversation.active');
    assert.equal(await active.locator('.imagen-conversation-open').textContent(), '新对话');
    assert.equal(await conversations.first().getAttribute('data-conversation-id'), await active.getAttribute('data-conversation-id'));

    // A pasted picture becomes a reference tile with its thumbnail, and can be removed again.
    await pastePicture(page, prompt, PNG_1X1, 'clip.png');
    const refs = imagen.locator('.imagen-composer .imagen-ref');
    await refs.locator('img[src^="data:image/png;base64,"]').waitFor();
    await pastePicture(page, prompt, PNG_OPAQUE, 'second.png');
    await until(async () => (await refs.count()) === 2, 'two references');
    await imagen.getByRole('button', { name: '移除参考图 second.png' }).click();
    await until(async () => (await refs.count()) === 1, 'one reference');

    // The prompt and its reference survive leaving the page and a reload.
    await prompt.fill('一只在窗台上的橘猫，水彩风格');
    await page.locator('.sidebar').getByRole('button', { name: '用量' }).click();
    await imagen.waitFor({ state: 'detached' });
    await page.locator('.sidebar').getByRole('button', { name: '文生图' }).click();
    assert.equal(await prompt.inputValue(), '一只在窗台上的橘猫，水彩风格');
    await until(async () => (await refs.count()) === 1, 'the reference kept');
    await page.reload();
    await page.waitForFunction(() => window.__queltEventsOpen === true);
    assert.equal(await prompt.inputValue(), '一只在窗台上的橘猫，水彩风格');
    await refs.locator('img[src^="data:image/png;base64,"]').waitFor();
    assert.equal(await refs.count(), 1);

    // A refused request says why, in Chinese, and keeps what was typed.
    await imagen.getByLabel('尺寸', { exact: true }).and(page.locator('input')).fill('big');
    await prompt.fill('一只在窗台上的橘猫，水彩风格');
    await imagen.getByRole('button', { name: '生成', exact: true }).click();
    await imagen.locator('.imagen-composer [role=alert]', { hasText: '尺寸格式不合法' }).waitFor();
    assert.equal(await prompt.inputValue(), '一只在窗台上的橘猫，水彩风格');
    await checkA11yThemes(page, '文生图 with a refused request and a reference');

    await imagen.getByLabel('尺寸', { exact: true }).and(page.locator('input')).fill('16:9');
    await imagen.getByLabel('数量').selectOption('2');
    await imagen.getByRole('button', { name: '生成', exact: true }).click();
    const tile = imagen.locator('.imagen-thread .imagen-task');
    await tile.locator('.imagen-status', { hasText: '生成中' }).waitFor();
    await tile.locator('.imagen-busy .imagen-elapsed').waitFor();
    assert.equal(await prompt.inputValue(), '');
    assert.equal(await refs.count(), 0);
    await prompt.and(page.locator(':focus')).waitFor();
    assert.equal(await active.locator('.imagen-conversation-open').textContent(), '一只在窗台上的橘猫，水彩风格');
    assert.equal(await imagen.locator('.imagen-request .imagen-ref').count(), 1);
    await until(async () => provider.pending.length === 1, 'the request at the provider');

    provider.release(2);
    await tile.locator('.imagen-status', { hasText: '已完成' }).waitFor();
    const thumbs = tile.locator('.imagen-thumb');
    await until(async () => (await thumbs.count()) === 2, 'two thumbnails');
    await thumbs.nth(0).locator('img[src^="data:image/jpeg;base64,"]').waitFor();
    await thumbs.nth(1).locator('img[src^="data:image/jpeg;base64,"]').waitFor();
    await checkA11yThemes(page, '文生图 with a finished task');

    // The large view, and one image deleted from it.
    await thumbs.nth(1).click();
    const viewer = page.getByRole('dialog', { name: '查看大图' });
    await viewer.locator('img.imagen-large[src^="data:image/jpeg;base64,"]').waitFor();
    await checkA11yThemes(page, '文生图 large view');
    // The view follows the theme: its box takes the page's background in both.
    const box = viewer.locator('.imagen-viewer-box');
    const background = () => box.evaluate((el) => getComputedStyle(el).backgroundColor);
    const theme = await page.evaluate(() => document.documentElement.dataset.theme ?? '');
    for (const [name, colour] of [['dark', 'rgb(28, 28, 26)'], ['light', 'rgb(246, 246, 244)']]) {
      await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, name);
      assert.equal(await background(), colour, name);
    }
    await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    // Taken as a reference for the next request: the generated file is stored among the references.
    await viewer.getByRole('button', { name: '用作参考图' }).click();
    await viewer.getByRole('status').filter({ hasText: '已加入参考图' }).waitFor();
    await viewer.getByRole('button', { name: '删除图片' }).click();
    await viewer.waitFor({ state: 'detached' });
    await refs.locator('img[src^="data:image/jpeg;base64,"]').waitFor();
    assert.equal(await refs.count(), 1);
    await until(async () => (await thumbs.count()) === 1, 'one thumbnail left');
    assert.equal(await tile.locator('.imagen-count').textContent(), '1 张图片');

    // Reloaded: the conversation, its request and its tile are all still there.
    const taskId = await tile.getAttribute('data-task-id');
    await page.reload();
    await page.waitForFunction(() => window.__queltEventsOpen === true);
    await page.locator('.sidebar').getByRole('button', { name: '文生图' }).click();
    imagen = page.locator('.imagen-page');
    await imagen.locator('.imagen-conversation.active', { hasText: '一只在窗台上的橘猫' }).waitFor();
    assert.equal(await imagen.locator('.imagen-request-prompt').textContent(), '一只在窗台上的橘猫，水彩风格');
    const again = imagen.locator(`.imagen-thread .imagen-task[data-task-id="${taskId}"]`);
    await again.locator('.imagen-status', { hasText: '已完成' }).waitFor();
    await again.locator('.imagen-thumb img[src^="data:image/jpeg;base64,"]').waitFor();
    assert.equal(await again.locator('.imagen-thumb').count(), 1);

    // The task goes; the conversation keeps its request.
    await again.getByRole('button', { name: '删除任务' }).click();
    await imagen.locator('.imagen-task-gone', { hasText: '任务已删除' }).waitFor();
    assert.equal(await imagen.locator('.imagen-thread .imagen-task').count(), 0);
    assert.deepEqual(await backend.invoke('imagen_list', {}), []);

    // Renamed, then deleted after the question.
    const renamed = imagen.locator('.imagen-conversation.active');
    await renamed.getByRole('button', { name: /^重命名/ }).click();
    const field = renamed.getByLabel('对话名称');
    await field.and(page.locator(':focus')).waitFor();
    await field.fill('橘猫');
    await field.press('Enter');
    await imagen.locator('.imagen-conversation.active .imagen-conversation-open', { hasText: '橘猫' }).waitFor();
    await until(async () => (await backend.invoke('imagen_conversations_list')).some((c) => c.title === '橘猫'), 'the rename saved');
    await imagen.locator('.imagen-conversation.active').getByRole('button', { name: '删除「橘猫」' }).click();
    await imagen.getByRole('group', { name: '确认删除' }).getByRole('button', { name: '保留' }).and(page.locator(':focus')).waitFor();
    await checkA11yThemes(page, '文生图 asking before a conversation is deleted');
    await imagen.getByRole('group', { name: '确认删除' }).getByRole('button', { name: '确认删除' }).click();
    await until(async () => !(await backend.invoke('imagen_conversations_list')).some((c) => c.title === '橘猫'), 'the delete saved');
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
    await provider.close();
  }
});

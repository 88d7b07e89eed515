// Tasks an agent submits run at a stand-in provider: five at once, four generate and the fifth
// waits (排队中 → 生成中 → 已完成, a busy mark with the time spent, then the image count and sizes), and a
// provider whose result cannot be fetched leaves its Chinese error and the address to rescue.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startBackend } from './harness.mjs';
import { freePort, openImagenPage, until, withImagenSettings } from './imagen_fixtures.mjs';
import { sharedBrowser, skip } from './standin_project.mjs';

const browser = sharedBrowser();
const TOKEN = 'imagen-worker-token';
// One transparent pixel.
const PNG_1X1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

// The OpenAI-style generations endpoint: requests wait until released; `failing` answers with a
// result URL that is gone.
async function fakeProvider() {
  const pending = [];
  const provider = { pending, failing: false, requests: 0 };
  const server = createServer((req, res) => {
    if (req.method === 'GET' && req.url.startsWith('/files/')) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: '图片已过期' } }));
      return;
    }
    req.resume();
    req.on('end', () => {
      provider.requests++;
      if (provider.failing) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ data: [{ url: `${provider.base}files/lost.png` }] }));
        return;
      }
      pending.push(res);
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  provider.base = `http://127.0.0.1:${server.address().port}/`;
  provider.release = (count = pending.length) => {
    for (const res of pending.splice(0, count)) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ data: [{ b64_json: PNG_1X1 }] }));
    }
  };
  provider.close = () => new Promise((ok) => {
    server.closeAllConnections();
    server.close(ok);
  });
  return provider;
}

test('tasks go from 排队中 through 生成中 to 已完成, and a failed one keeps its rescue link', { skip }, async () => {
  const port = await freePort();
  const provider = await fakeProvider();
  const backend = await startBackend({
    prepare: withImagenSettings({ baseUrl: provider.base, apiKey: 'key', mode: 'sync', port, token: TOKEN }),
  });
  const submit = (prompt) =>
    fetch(`http://127.0.0.1:${port}/quelt-imagen/tasks`, {
      method: 'POST',
      headers: { authorization: `Bearer ${TOKEN}` },
      body: JSON.stringify({ prompt, size: '1024x1024' }),
    }).then(async (r) => ({ status: r.status, body: await r.json() }));
  let page;
  try {
    const opened = await openImagenPage(browser(), backend);
    page = opened.page;
    const imagen = opened.imagen;
    await until(async () => (await fetch(`http://127.0.0.1:${port}/quelt-imagen/tasks`, {
      headers: { authorization: `Bearer ${TOKEN}` },
    })).status === 200, 'the image service');

    const ids = [];
    for (let i = 0; i < 5; i++) {
      const submitted = await submit(`第 ${i} 只猫`);
      assert.equal(submitted.status, 200, JSON.stringify(submitted.body));
      ids.push(submitted.body.taskId);
      if (i < 4) await until(async () => provider.pending.length === i + 1, `request ${i} at the provider`);
    }
    const task = (id) => imagen.locator(`.imagen-task[data-task-id="${id}"]`);
    const last = task(ids[4]);
    await last.locator('.imagen-status', { hasText: '排队中' }).waitFor();
    const first = task(ids[0]);
    await first.locator('.imagen-status', { hasText: '生成中' }).waitFor();
    await first.locator('.imagen-busy').waitFor();
    await page.waitForFunction(
      (id) => /^\d+ 秒$/.test(document.querySelector(`[data-task-id="${id}"] .imagen-elapsed`)?.textContent ?? ''),
      ids[0],
    );
    assert.equal(await last.locator('.imagen-busy').count(), 0);

    // One generation ends: its slot goes to the fifth task.
    provider.release(1);
    await first.locator('.imagen-status', { hasText: '已完成' }).waitFor();
    assert.equal(await first.locator('.imagen-count').textContent(), '1 张图片');
    assert.equal(await first.locator('.imagen-sizes').textContent(), '1×1');
    assert.equal(await first.locator('.imagen-busy').count(), 0);
    await last.locator('.imagen-status', { hasText: '生成中' }).waitFor();
    await until(async () => provider.pending.length === 4, 'the fifth request');

    provider.release();
    for (const id of ids) await task(id).locator('.imagen-status', { hasText: '已完成' }).waitFor();
    assert.equal(provider.requests, 5);

    // A result that cannot be fetched: the Chinese error and the address stay with the task.
    provider.failing = true;
    const failed = await submit('一只找不到的猫');
    assert.equal(failed.status, 200);
    const lost = task(failed.body.taskId);
    await lost.locator('.imagen-status', { hasText: '失败' }).waitFor();
    assert.equal(
      await lost.locator('.imagen-error').textContent(),
      '图片下载失败：下载失败 HTTP 404: 图片已过期（原始 URL 已保留，可手动访问救援）',
    );
    const link = lost.locator('.imagen-rescue a');
    assert.equal(await link.count(), 1);
    assert.equal(await link.getAttribute('href'), `${provider.base}files/lost.png`);
    assert.equal(await link.textContent(), `${provider.base}files/lost.png`);
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
    await provider.close();
  }
});

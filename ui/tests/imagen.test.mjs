// The image page against the real backend: typed sizes show what they resolve to, and a task an
// agent submits to the local image service appears queued and then cancelled.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startBackend } from './harness.mjs';
import { freePort, openImagenPage, until, withImagenSettings } from './imagen_fixtures.mjs';
import { sharedBrowser, skip } from './standin_project.mjs';

const browser = sharedBrowser();
const TOKEN = 'imagen-walk-token';

// A provider that takes requests and never answers: the tasks sent to it keep their slots.
async function stalledProvider() {
  const held = [];
  const server = createServer((req, res) => held.push(res));
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    held,
    close: () => new Promise((ok) => {
      server.closeAllConnections();
      server.close(ok);
    }),
  };
}

test('sizes resolve as they are typed and an agent’s task shows queued, then cancelled', { skip }, async () => {
  const port = await freePort();
  const provider = await stalledProvider();
  const backend = await startBackend({
    prepare: withImagenSettings({ baseUrl: provider.url, apiKey: 'key', port, token: TOKEN }),
  });
  const service = (path, body) =>
    fetch(`http://127.0.0.1:${port}/quelt-imagen/tasks${path}`, {
      method: 'POST',
      headers: { authorization: `Bearer ${TOKEN}` },
      body: JSON.stringify(body),
    }).then(async (r) => ({ status: r.status, body: await r.json() }));
  let page;
  try {
    // Four generations that never end hold every slot before the page opens, so the agent's task
    // below stays queued.
    await until(async () => (await service('', { prompt: '占位 0' })).status === 200, 'the image service');
    for (let i = 1; i < 4; i++) await service('', { prompt: `占位 ${i}` });
    await until(async () => provider.held.length === 4, 'four requests at the provider');
    const opened = await openImagenPage(browser(), backend);
    page = opened.page;
    const imagen = opened.imagen;
    // Typing goes to the prompt first; the size is the field this walk types into.
    await imagen.getByLabel('提示词', { exact: true }).and(page.locator(':focus')).waitFor();
    const size = imagen.getByLabel('尺寸', { exact: true }).and(page.locator('input'));

    const result = imagen.locator('.imagen-size-result');
    const sizes = [
      { typed: '16:9', shows: '2048x1152' },
      { typed: '4:1', shows: '1536x512已按上游规则调整' },
      { typed: '1000 × 1000', shows: '992x992已按上游规则调整' },
      { typed: 'auto', shows: '自动（由上游决定）' },
      { typed: 'big', shows: '无法识别的尺寸（支持比例 如 16:9、像素 如 2048x2048、auto）' },
      { typed: '1024x1024', shows: '1024x1024' },
    ];
    for (const { typed, shows } of sizes) {
      await size.fill(typed);
      await page.waitForFunction(
        ([want]) => document.querySelector('.imagen-size-result')?.textContent === want,
        [shows],
      );
      assert.equal(await result.textContent(), shows, typed);
    }

    const submitted = await service('', { prompt: '一只在窗台上的猫', size: '16:9' });
    assert.equal(submitted.status, 200, JSON.stringify(submitted.body));
    assert.equal(submitted.body.resolvedSize, '2048x1152');
    const task = imagen.locator(`.imagen-task[data-task-id="${submitted.body.taskId}"]`);
    await task.locator('.imagen-status', { hasText: '排队中' }).waitFor();
    assert.equal(await task.locator('.imagen-source').textContent(), '智能体');
    assert.equal(await task.locator('.imagen-resolved').textContent(), '2048x1152');
    assert.equal(await task.locator('.imagen-prompt').textContent(), '一只在窗台上的猫');

    const cancelled = await service(`/${submitted.body.taskId}/cancel`, {});
    assert.deepEqual(cancelled, { status: 200, body: { ok: true, previousStatus: 'queued' } });
    await task.locator('.imagen-status', { hasText: '已取消' }).waitFor();
    assert.equal(await imagen.locator('.imagen-task').count(), 1);

    // A refused submission leaves the list as it was and says why.
    const refused = await service('', { prompt: ' ' });
    assert.deepEqual(refused, { status: 400, body: { error: '提示词不能为空' } });
    assert.equal(await imagen.locator('.imagen-task').count(), 1);
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
    await provider.close();
  }
});

// The model gateway and the prompt optimiser as a user meets them, against the real backend, a
// stand-in gateway on loopback and the stand-in agy: the settings page probes the gateway and
// lists its catalogue, the model picker offers the account's models and the gateway's, an agy tab
// starts with the chosen gateway model, and an optimised prompt is revised, put into the tab's
// draft box and sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withBackend } from './harness.mjs';
import { openProject, sharedBrowser, skip, standinProject, waitForScreen } from './standin_project.mjs';

const browser = sharedBrowser();

// The backend hands its environment on to agy: what `agy models` lists, what a `-p` run prints
// (the idea and the feedback it was given) and where the stand-in records its arguments.
const recordDir = mkdtempSync(join(tmpdir(), 'quelt-gateway-rec-'));
const record = join(recordDir, 'agy');
process.env.QUELT_STANDIN_MODELS = 'acct-1 Account One\n';
process.env.QUELT_STANDIN_PRINT = 'sections';
process.env.QUELT_STANDIN_RECORD = record;
process.on('exit', () => rmSync(recordDir, { recursive: true, force: true }));

const recordedArgs = () => readFileSync(`${record}.argv`, 'utf8').split('\0').slice(1, -1);

async function startGateway() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    const reply = (body) => res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(body));
    if (req.url === '/api/hello') return reply({ name: 'wrenko', version: '3.1.4-stub' });
    if (req.url === '/v1/models') {
      return reply({
        data: [
          {
            id: 'gm-1',
            display_name: 'Gateway One',
            owned_by: 'stub',
            supported_reasoning_levels: [{ effort: 'low' }, { effort: 'high' }],
          },
        ],
      });
    }
    res.writeHead(404).end();
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((ok) => server.close(ok)) };
}

// A loopback address where nothing listens.
async function closedAddress() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const url = `http://127.0.0.1:${server.address().port}`;
  await new Promise((ok) => server.close(ok));
  return url;
}

test('the settings page probes the gateway and lists its catalogue', { skip }, async () => {
  const gateway = await startGateway();
  const down = await closedAddress();
  try {
    await withBackend(browser(), async (backend, openPage) => {
      await standinProject(backend);
      const { page, errors } = await openPage();
      await page.locator('.sidebar-settings').click();
      const baseUrl = page.locator('#setting-wrenko-baseUrl');

      await baseUrl.fill(down);
      await page.getByRole('button', { name: '检测连接' }).click();
      const alert = page.locator('.gateway-tools [role="alert"]');
      await alert.waitFor();
      assert.match(await alert.innerText(), new RegExp(`^无法连接 Wrenko（${down}）：`));

      // Probed at the address typed, before any save.
      await baseUrl.fill(`${gateway.url}/`);
      await page.getByRole('button', { name: '检测连接' }).click();
      await page.locator('.gateway-version').waitFor();
      assert.equal(await page.locator('.gateway-version').innerText(), '已连接 Wrenko，版本 3.1.4-stub');
      assert.equal(await alert.count(), 0);

      await page.getByRole('button', { name: '读取模型清单' }).click();
      const rows = page.getByRole('table', { name: 'Wrenko 模型清单' }).locator('tbody tr');
      await rows.first().waitFor();
      assert.deepEqual(await rows.first().locator('td').allInnerTexts(), ['gm-1', 'Gateway One', 'stub', 'low / high']);
      assert.ok(gateway.requests.includes('/api/hello') && gateway.requests.includes('/v1/models'));
      assert.deepEqual(errors, []);
    });
  } finally {
    await gateway.close();
  }
});

test('an agy tab opens with a gateway model from the picker; an optimised prompt is revised, filled in and sent', { skip }, async () => {
  const gateway = await startGateway();
  try {
    await withBackend(browser(), async (backend, openPage) => {
      await standinProject(backend, { wrenko: { enabled: true, baseUrl: gateway.url, model: '' } });
      const { page, errors } = await openProject(openPage);

      // Both groups, the account's models first.
      const list = page.getByRole('combobox', { name: '新 agy 终端的模型列表' });
      await list.focus();
      await page.locator('.model-picker[data-listing="ready"]').first().waitFor();
      const groups = await list.locator('optgroup').evaluateAll((gs) =>
        gs.map((g) => [g.label, [...g.querySelectorAll('option')].map((o) => `${o.value}=${o.textContent}`)]),
      );
      assert.deepEqual(groups, [
        ['agy 账号模型', ['acct-1=Account One']],
        ['Wrenko', ['wrenko/gm-1=Gateway One · Wrenko']],
      ]);
      await list.selectOption('wrenko/gm-1');
      assert.equal(await page.locator('#new-agy-model').inputValue(), 'wrenko/gm-1');

      await page.getByRole('button', { name: '新建 agy' }).click();
      await page.locator('.terminal-view[data-state="running"]').waitFor();
      await waitForScreen(page, 'ready');
      const args = recordedArgs();
      const at = args.indexOf('--model');
      assert.ok(at >= 0, args.join(' '));
      assert.equal(args[at + 1], 'wrenko/gm-1');

      // The optimiser: the idea goes in where the keyboard already is.
      await page.getByRole('button', { name: '提示词优化' }).click();
      const panel = page.getByRole('region', { name: '提示词优化' });
      await panel.waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'optimizer-raw');
      await page.keyboard.type('修复登录页的报错');
      await panel.getByRole('button', { name: '优化', exact: true }).click();
      const result = panel.locator('#optimizer-result');
      await result.waitFor();
      assert.equal(await result.inputValue(), '修复登录页的报错');

      // Revised with feedback, on a model chosen from the list, which then becomes the setting.
      await panel.getByRole('combobox', { name: '模型列表' }).focus();
      await panel.locator('.model-picker[data-listing="ready"]').waitFor();
      await panel.getByRole('combobox', { name: '模型列表' }).selectOption('acct-1');
      await panel.getByRole('textbox', { name: '修改意见' }).fill('更简短');
      await panel.getByRole('button', { name: '按意见修改' }).click();
      await page.waitForFunction(() => document.querySelector('#optimizer-result')?.value === '修复登录页的报错 / 更简短');
      const optimiserArgs = recordedArgs();
      assert.equal(optimiserArgs[0], '-p');
      assert.deepEqual(optimiserArgs.slice(-2), ['--model', 'acct-1']);
      for (let i = 0; i < 50 && (await backend.invoke('get_config')).settings.promptOptimizerModel !== 'acct-1'; i++) {
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.equal((await backend.invoke('get_config')).settings.promptOptimizerModel, 'acct-1');

      // 填入 puts it into the tab's draft box and the keyboard there; 发送 sends it with Enter.
      await panel.getByRole('button', { name: '填入' }).click();
      const draft = page.getByRole('textbox', { name: '草稿' });
      assert.equal(await draft.inputValue(), '修复登录页的报错 / 更简短');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '草稿');
      await page.locator('.draft-box').getByRole('button', { name: '发送' }).click();
      await waitForScreen(page, 'echo:修复登录页的报错 / 更简短');
      assert.equal(await draft.inputValue(), '');
      assert.deepEqual(errors, []);
    });
  } finally {
    await gateway.close();
  }
});

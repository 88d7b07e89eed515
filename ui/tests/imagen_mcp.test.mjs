// An agent's terminal reaches the image service through `quelt --mcp-image`: the stand-in agy of a
// tab starts the server that its global MCP configuration names, submits a task and reads it back
// while the provider holds it, and the image page shows the task as the agent's; once the provider
// answers, the agent's waiting read gets the image inline and the page shows the task finished.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { mkdir, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { freePort, harnessBinary, openRealShell, startBackend } from './harness.mjs';
import { openProject, sharedBrowser, skip, standinProject, waitForScreen } from './standin_project.mjs';

const browser = sharedBrowser();
const TOKEN = 'imagen-mcp-walk-token';
// One transparent pixel, as the provider's generated image.
const PNG_1X1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
const quelt = harnessBinary ? join(dirname(harnessBinary), 'quelt') : '';

const scripts = mkdtempSync(join(tmpdir(), 'quelt-imagen-mcp-ui-'));
const turn = join(scripts, 'turn');
// The backend hands its environment on to the terminals: the agy start runs this turn first.
process.env.QUELT_STANDIN_TURN = turn;

test('a terminal’s agent submits through quelt --mcp-image, waits for its image and gets it inline', { skip }, async () => {
  const port = await freePort();
  // A provider that holds the generation until released: meanwhile the task stays unfinished.
  const held = [];
  const provider = createServer((req, res) => {
    req.resume();
    req.on('end', () => held.push(res));
  });
  await new Promise((ok) => provider.listen(0, '127.0.0.1', ok));
  // The terminal waits until the image page is open: its first view lists the tasks that arrive
  // while it is shown.
  const go = join(scripts, 'go');
  // Written once the reads made while the provider holds the task are done.
  const listed = join(scripts, 'listed');
  writeFileSync(
    turn,
    `wait ${go}\n` +
      'mcp-image generate_image {"prompt":"一只在窗台上的猫","size":"16:9"}\n' +
      'mcp-image get_image_result {"taskId":"@task","waitSeconds":0}\n' +
      'mcp-image list_image_tasks {"limit":3}\n' +
      `write ${listed} listed\n` +
      'mcp-image get_image_result {"taskId":"@task","waitSeconds":60}\n',
  );
  const backend = await startBackend({
    prepare: async (root, home) => {
      const data = join(root, 'backend', 'data', 'quelt');
      await mkdir(data, { recursive: true, mode: 0o700 });
      const imagen = { baseUrl: `http://127.0.0.1:${provider.address().port}/`, apiKey: 'key', port, token: TOKEN };
      await writeFile(join(data, 'config.json'), JSON.stringify({
        settings: { theme: 'system', closeToTray: false, notifyOnAttention: false, notifyOnDone: false, imagen },
      }));
      // The registration the desktop application makes for the agent CLI.
      const gemini = join(home, '.gemini', 'config');
      await mkdir(gemini, { recursive: true });
      await writeFile(join(gemini, 'mcp_config.json'), JSON.stringify({
        mcpServers: { 'quelt-image': { command: quelt, args: ['--mcp-image'] } },
      }));
    },
  });
  let page;
  try {
    await standinProject(backend);
    const opened = await openProject(async () => {
      const shell = await openRealShell(browser(), backend);
      shell.page.setDefaultTimeout(15000);
      // A terminal tall enough to keep every read of the agent on screen.
      await shell.page.setViewportSize({ width: 1440, height: 1800 });
      return shell;
    });
    page = opened.page;
    await page.getByRole('button', { name: '新建 agy' }).click();
    await page.locator('.terminal-view').first().waitFor();

    await page.locator('.sidebar').getByRole('button', { name: '文生图' }).click();
    const imagen = page.locator('.imagen-page');
    await imagen.getByRole('heading', { name: '文生图' }).waitFor();
    writeFileSync(go, '');
    const task = imagen.locator('.imagen-task');
    await task.locator('.imagen-status', { hasText: /排队中|生成中/ }).waitFor();
    // The page can hear of the task before the agent has read the answer that names it.
    const written = () => (existsSync(`${turn}.task`) ? readFileSync(`${turn}.task`, 'utf8').trim() : '');
    while (written() === '') await new Promise((ok) => setTimeout(ok, 50));
    const taskId = written();
    assert.equal(await task.getAttribute('data-task-id'), taskId);
    assert.equal(await task.locator('.imagen-source').textContent(), '智能体');
    assert.equal(await task.locator('.imagen-prompt').textContent(), '一只在窗台上的猫');
    assert.equal(await task.locator('.imagen-resolved').textContent(), '2048x1152');

    // What the agent read while the provider held the task, in its terminal; its last read waits.
    while (!existsSync(listed)) await new Promise((ok) => setTimeout(ok, 50));
    await page.locator('.project', { hasText: 'proj' }).click();
    await waitForScreen(page, `mcp-image:已提交文生图任务（任务 ID：${taskId}）。`);
    await waitForScreen(page, '实际出图尺寸：2048x1152');
    await waitForScreen(page, `mcp-image:任务 ${taskId} 仍在`);
    await waitForScreen(page, 'mcp-image:最近 1 个文生图任务（新→旧）：');

    // The provider answers: the page, open again, shows the agent's task done.
    await page.locator('.sidebar').getByRole('button', { name: '文生图' }).click();
    await imagen.getByRole('heading', { name: '文生图' }).waitFor();
    assert.equal(held.length, 1);
    for (const res of held.splice(0)) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ data: [{ b64_json: PNG_1X1 }] }));
    }
    await task.locator('.imagen-status', { hasText: '已完成' }).waitFor();
    assert.equal(await task.getAttribute('data-task-id'), taskId);
    assert.equal(await task.locator('.imagen-source').textContent(), '智能体');

    // The waiting read got the image inline.
    await page.locator('.project', { hasText: 'proj' }).click();
    await waitForScreen(page, `mcp-image:任务 ${taskId} 已完成，共 1 张图片：`);
    await waitForScreen(page, `imagen/images/${taskId}`);
    await waitForScreen(page, '（图片内容已附在下方；');
    await waitForScreen(page, `mcp-image:图片 image/png 1×1 ${Buffer.from(PNG_1X1, 'base64').length} 字节`);
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
    provider.closeAllConnections();
    await new Promise((ok) => provider.close(ok));
  }
});

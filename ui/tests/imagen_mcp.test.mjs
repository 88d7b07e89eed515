// An agent's terminal reaches the image service through `quelt --mcp-image`: the stand-in agy of a
// tab starts the server that its global MCP configuration names, submits a task and reads it back,
// and the image page shows the task as the agent's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { mkdir, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { freePort, harnessBinary, openRealShell, startBackend } from './harness.mjs';
import { openProject, sharedBrowser, skip, standinProject, waitForScreen } from './standin_project.mjs';

const browser = sharedBrowser();
const TOKEN = 'imagen-mcp-walk-token';
const quelt = harnessBinary ? join(dirname(harnessBinary), 'quelt') : '';

const scripts = mkdtempSync(join(tmpdir(), 'quelt-imagen-mcp-ui-'));
const turn = join(scripts, 'turn');
// The backend hands its environment on to the terminals: the agy start runs this turn first.
process.env.QUELT_STANDIN_TURN = turn;

test('a terminal’s agent submits through quelt --mcp-image and the page shows its task', { skip }, async () => {
  const port = await freePort();
  // A provider that takes the generation and never answers: the task stays unfinished.
  const provider = createServer(() => {});
  await new Promise((ok) => provider.listen(0, '127.0.0.1', ok));
  // The terminal waits until the image page is open: its first view lists the tasks that arrive
  // while it is shown.
  const go = join(scripts, 'go');
  writeFileSync(
    turn,
    `wait ${go}\n` +
      'mcp-image generate_image {"prompt":"一只在窗台上的猫","size":"16:9"}\n' +
      'mcp-image get_image_result {"taskId":"@task","waitSeconds":0}\n' +
      'mcp-image list_image_tasks {"limit":3}\n',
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
    const taskId = readFileSync(`${turn}.task`, 'utf8').trim();
    assert.equal(await task.getAttribute('data-task-id'), taskId);
    assert.equal(await task.locator('.imagen-source').textContent(), '智能体');
    assert.equal(await task.locator('.imagen-prompt').textContent(), '一只在窗台上的猫');
    assert.equal(await task.locator('.imagen-resolved').textContent(), '2048x1152');

    // What the agent read, in its terminal.
    await page.locator('.project', { hasText: 'proj' }).click();
    await waitForScreen(page, `mcp-image:已提交文生图任务（任务 ID：${taskId}）。`);
    await waitForScreen(page, '实际出图尺寸：2048x1152');
    await waitForScreen(page, `mcp-image:任务 ${taskId} 仍在`);
    await waitForScreen(page, 'mcp-image:最近 1 个文生图任务（新→旧）：');
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
    provider.closeAllConnections();
    await new Promise((ok) => provider.close(ok));
  }
});

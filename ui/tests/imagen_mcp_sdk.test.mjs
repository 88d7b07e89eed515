// `quelt --mcp-image` as an agent CLI meets it, driven by the MCP SDK's own client against the
// backend's image service and a provider of the test's own: references that are no image never
// leave the machine, a long wait leaves the other requests answered, a client's cancellation ends
// the wait unanswered, and cancelling a finished task says so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { mkdir, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { freePort, harnessBinary, skip, startBackend } from './harness.mjs';

const quelt = harnessBinary ? join(dirname(harnessBinary), 'quelt') : '';
const TOKEN = 'imagen-mcp-sdk-token';
// One transparent pixel, as the provider's generated image and as a reference.
const PNG_1X1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';

const text = (result) => result.content.map((c) => c.text ?? '').join('\n');

async function listening(port) {
  for (let i = 0; i < 300; i++) {
    const ok = await new Promise((done) => {
      const socket = connect(port, '127.0.0.1', () => {
        socket.end();
        done(true);
      });
      socket.once('error', () => done(false));
    });
    if (ok) return;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  throw new Error(`nothing listens on ${port}`);
}

test('the SDK client and quelt --mcp-image: refused references, a wait beside other calls, cancellations', { skip }, async () => {
  const port = await freePort();
  // Every request the provider gets; generations are held until released.
  const seen = [];
  const held = [];
  let holding = true;
  const answer = (res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ data: [{ b64_json: PNG_1X1 }] }));
  };
  const provider = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      seen.push({ url: req.url, body: Buffer.concat(chunks) });
      if (holding) held.push(res);
      else answer(res);
    });
  });
  await new Promise((ok) => provider.listen(0, '127.0.0.1', ok));

  let home = '';
  const backend = await startBackend({
    prepare: async (root, backendHome) => {
      home = dirname(backendHome);
      const data = join(root, 'backend', 'data', 'quelt');
      await mkdir(data, { recursive: true, mode: 0o700 });
      const imagen = { baseUrl: `http://127.0.0.1:${provider.address().port}/`, apiKey: 'key', port, token: TOKEN };
      await writeFile(join(data, 'config.json'), JSON.stringify({
        settings: { theme: 'system', closeToTray: false, notifyOnAttention: false, notifyOnDone: false, imagen },
      }));
    },
  });
  const client = new Client({ name: 'quelt-ui-tests', version: '1.0.0' });
  const clientErrors = [];
  client.onerror = (e) => clientErrors.push(String(e));
  try {
    // The image service starts with the steps after the first get_config.
    await backend.invoke('get_config');
    await listening(port);
    const files = join(backend.root, 'refs-in');
    await mkdir(files, { recursive: true });
    const passwdLike = 'root:x:0:0:root:/root:/bin/sh\n';
    await writeFile(join(files, 'notes.txt'), passwdLike);
    await writeFile(join(files, 'fake.png'), passwdLike);
    await writeFile(join(files, 'real.png'), Buffer.from(PNG_1X1, 'base64'));

    const transport = new StdioClientTransport({
      command: quelt,
      args: ['--mcp-image'],
      env: {
        HOME: join(home, 'home'),
        XDG_DATA_HOME: join(home, 'data'),
        XDG_CONFIG_HOME: join(home, 'config'),
        XDG_CACHE_HOME: join(home, 'cache'),
        XDG_RUNTIME_DIR: join(home, 'run'),
      },
      stderr: 'inherit',
    });
    await client.connect(transport);
    assert.equal(client.getServerVersion().name, 'quelt-image');

    // References are images by their first bytes, or the call is refused naming the file.
    for (const ref of ['/etc/passwd', join(files, 'notes.txt'), join(files, 'fake.png')]) {
      const refused = await client.callTool({ name: 'generate_image', arguments: { prompt: '猫', refImages: [ref] } });
      assert.equal(refused.isError, true, ref);
      assert.match(text(refused), /参考图不是 PNG、JPEG、WebP 或 GIF 图片/, ref);
      assert.ok(text(refused).includes(ref), `${ref}: ${text(refused)}`);
    }
    assert.deepEqual(seen, [], 'nothing reached the provider');

    const submitted = await client.callTool({
      name: 'generate_image',
      arguments: { prompt: '一只猫', size: '1:1', refImages: [join(files, 'real.png')] },
    });
    assert.equal(submitted.isError ?? false, false, text(submitted));
    const taskId = /任务 ID：([^）]+)）/.exec(text(submitted))[1];
    while (held.length === 0) await new Promise((ok) => setTimeout(ok, 20));
    assert.ok(!seen[0].body.includes(passwdLike), 'only the picture went out');

    // A long wait; meanwhile the other requests are answered.
    let waitSettled = false;
    const longWait = client
      .callTool({ name: 'get_image_result', arguments: { taskId, waitSeconds: 50 } }, undefined, { timeout: 90000 })
      .finally(() => {
        waitSettled = true;
      });
    const listed = await client.callTool({ name: 'list_image_tasks', arguments: { limit: 5 } });
    assert.match(text(listed), new RegExp(taskId));
    await client.ping();
    assert.equal(waitSettled, false, 'answered while the wait went on');

    // The client gives up on a second wait: the server ends it and never answers it.
    const aborting = new AbortController();
    const cancelled = client.callTool({ name: 'get_image_result', arguments: { taskId, waitSeconds: 120 } }, undefined, {
      signal: aborting.signal,
      timeout: 150000,
    });
    await client.ping();
    aborting.abort('不再需要');
    await assert.rejects(cancelled);
    await client.ping();
    assert.equal(waitSettled, false);

    // The provider answers: the first wait gets the image, the cancelled one stays unanswered.
    holding = false;
    for (const res of held.splice(0)) answer(res);
    const done = await longWait;
    assert.match(text(done), new RegExp(`任务 ${taskId} 已完成，共 1 张图片`));
    const again = await client.callTool({ name: 'cancel_image_task', arguments: { taskId } });
    assert.equal(again.isError, true);
    assert.equal(text(again), `任务 ${taskId} 已完成，无法取消。`);
    // Longer than one poll of the cancelled wait, had it gone on.
    await new Promise((ok) => setTimeout(ok, 3000));
    await client.ping();
    assert.deepEqual(clientErrors, []);
  } finally {
    await client.close();
    await backend.close();
    provider.closeAllConnections();
    await new Promise((ok) => provider.close(ok));
  }
});

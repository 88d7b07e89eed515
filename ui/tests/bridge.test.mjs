// The page half of the bridge (bridge.js, as the window layer injects it): what it sends, how it
// settles the page's promises, and how events reach listeners.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { serveBuild, launchBrowser, fakeBackend, openShell, emit, TOKEN } from './harness.mjs';

let server;
let browser;
let page;
let backend;

before(async () => {
  server = await serveBuild();
  browser = await launchBrowser();
  backend = fakeBackend({
    get_config: () => ({ projects: [] }),
    echo: (args) => args,
    fail: () => {
      throw '未选择项目';
    },
    bytes: (buf) => Array.from(buf),
  });
  ({ page } = await openShell(browser, server.url, backend));
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const invoke = (cmd, args) =>
  page.evaluate(
    ([c, a]) =>
      window.__QUELT_IPC__.invoke(c, a).then(
        (value) => ({ resolved: value }),
        (error) => ({ rejected: error, type: typeof error }),
      ),
    [cmd, args],
  );

test('invoke settles the promise from the answer', async () => {
  const cases = [
    { cmd: 'echo', args: { tabId: 't1', cols: 80 }, outcome: { resolved: { tabId: 't1', cols: 80 } } },
    { cmd: 'echo', args: undefined, outcome: { resolved: {} } },
    { cmd: 'fail', args: {}, outcome: { rejected: '未选择项目', type: 'string' } },
    { cmd: 'nope', args: {}, outcome: { rejected: 'Command nope not found', type: 'string' } },
  ];
  for (const c of cases) {
    assert.deepEqual(await invoke(c.cmd, c.args), c.outcome, c.cmd);
  }
  for (const call of backend.calls) assert.equal(call.token, TOKEN, 'every call carries the token');
});

test('raw bytes travel as base64, not as JSON', async () => {
  const result = await page.evaluate(() =>
    window.__QUELT_IPC__.invoke('bytes', new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0, 255]).subarray(1, 5)),
  );
  assert.deepEqual(result, [0x50, 0x4e, 0x47, 0]);
  const call = backend.calls.at(-1);
  assert.equal(call.args, undefined);
  assert.equal(call.bytes, Buffer.from([0x50, 0x4e, 0x47, 0]).toString('base64'));
});

test('events reach each registration until it is removed', async () => {
  await page.evaluate(() => {
    window.heard = [];
    const h = (p) => window.heard.push(['h', p]);
    window.offFirst = window.__QUELT_IPC__.listen('pty-exit', h);
    window.__QUELT_IPC__.listen('pty-exit', h);
    window.__QUELT_IPC__.listen('pty-exit', () => {
      throw new Error('a broken listener');
    });
    window.__QUELT_IPC__.listen('pty-exit', (p) => window.heard.push(['g', p]));
    window.__QUELT_IPC__.listen('other', (p) => window.heard.push(['other', p]));
  });
  await emit(page, 'pty-exit', { tabId: 't1', exitCode: 0, ptyGen: 3 });
  await page.evaluate(() => window.offFirst());
  await emit(page, 'pty-exit', 2);
  await page.evaluate(() => window.__QUELT_IPC__.deliver('pty-exit', '{not json'));
  const heard = await page.evaluate(() => window.heard);
  assert.deepEqual(heard, [
    ['h', { tabId: 't1', exitCode: 0, ptyGen: 3 }],
    ['h', { tabId: 't1', exitCode: 0, ptyGen: 3 }],
    ['g', { tabId: 't1', exitCode: 0, ptyGen: 3 }],
    ['h', 2],
    ['g', 2],
  ]);
});

test('page scripts cannot replace the bridge', async () => {
  const kept = await page.evaluate(() => {
    const original = window.__QUELT_IPC__;
    try {
      window.__QUELT_IPC__ = { invoke: () => Promise.resolve('forged') };
    } catch {}
    try {
      original.invoke = () => Promise.resolve('forged');
    } catch {}
    return window.__QUELT_IPC__ === original && original.invoke !== undefined;
  });
  assert.ok(kept);
  assert.deepEqual(await invoke('echo', { a: 1 }), { resolved: { a: 1 } });
});

// A phone driving the desktop through the gateway, against the real backend with the stand-in agy:
// it attaches to a tab and gets the tab's screen from the page, types into it, queues a prompt
// that the tab's queue shows, asks for a new session that opens as a tab, and leaving gives the
// tab its own size back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, launchBrowser, startBackend, openRealShell, harnessBinary } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';
const here = dirname(fileURLToPath(import.meta.url));
const STANDIN_AGY = join(here, '..', '..', 'tests', 'fixtures', 'bin', 'agy');

process.env.QUELT_STANDIN_ECHO = '1';
// Each start of the stand-in agy writes its arguments here (the latest start's win).
const records = mkdtempSync(join(tmpdir(), 'quelt-phone-argv-'));
const RECORD = join(records, 'agy');
process.env.QUELT_STANDIN_RECORD = RECORD;

let browser;

before(async () => {
  if (!skip) browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  rmSync(records, { recursive: true, force: true });
});

// The phone: a page whose WebSocket has said hello; every frame it gets is kept in `window.got`.
async function pairPhone(phone, port, token) {
  // From the phone page the gateway serves, as a phone opens it: the gateway refuses foreign origins.
  await phone.goto(`http://127.0.0.1:${port}/`);
  await phone.evaluate(
    ({ port, token }) =>
      new Promise((ok, fail) => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
        window.got = [];
        window.ws = ws;
        ws.onopen = () => ws.send(JSON.stringify({ type: 'hello', token }));
        ws.onmessage = (e) => {
          const frame = JSON.parse(e.data);
          window.got.push(frame);
          if (frame.type === 'ok') ok();
        };
        ws.onerror = () => fail(new Error('the phone could not connect'));
      }),
    { port, token },
  );
  return {
    send: (message) => phone.evaluate((m) => window.ws.send(JSON.stringify(m)), message),
    // The first frame (from the start) that `test(frame, arg)` accepts.
    frame: async (test, arg) =>
      (
        await phone.waitForFunction(
          ({ source, arg }) => window.got.find((f) => new Function('f', 'arg', `return (${source})(f, arg)`)(f, arg)),
          { source: test.toString(), arg },
        )
      ).jsonValue(),
  };
}

const b64 = (text) => Buffer.from(text).toString('base64');
const unb64 = (text) => Buffer.from(text, 'base64').toString();

test('a phone attaches, types, queues a prompt, opens a session and leaves the tab its size', { skip }, async () => {
  const backend = await startBackend();
  let page;
  let phonePage;
  try {
    const project = join(realpathSync(backend.root), 'proj');
    mkdirSync(project);
    await backend.invoke('add_project', { path: project });
    const port = await freePort();
    const config = await backend.invoke('get_config');
    await backend.invoke('update_settings', {
      settings: { ...config.settings, agyPath: STANDIN_AGY, mobileEnabled: true, mobilePort: port },
    });

    const opened = await openRealShell(browser, backend);
    page = opened.page;
    page.setDefaultTimeout(15000);
    await page.locator('.project', { hasText: 'proj' }).click();
    await page.getByRole('button', { name: '新建 agy' }).click();
    const view = page.locator('.terminal-view:visible');
    await page.locator('.terminal-view[data-state="running"]').waitFor();
    await view.locator('.xterm-rows', { hasText: 'ready' }).waitFor();
    const tabId = await view.getAttribute('data-tab');

    // The checks below build functions from text, which the phone page's policy forbids.
    phonePage = await browser.newPage({ bypassCSP: true });
    phonePage.setDefaultTimeout(15000);
    const { token } = await backend.invoke('mobile_status');
    const phone = await pairPhone(phonePage, port, token);
    await phone.frame((f, tab) => f.type === 'sessions' && f.tabs.some((t) => t.tabId === tab), tabId);

    // The tail first, then the page's own picture of the screen.
    await phone.send({ type: 'attach', tabId });
    const tail = await phone.frame((f, tab) => f.type === 'data' && f.tabId === tab, tabId);
    assert.match(unb64(tail.data), /ready/);
    const snapshot = await phone.frame((f, tab) => f.type === 'snapshot' && f.tabId === tab, tabId);
    assert.match(snapshot.data, /ready/);
    await view.getByText('手机正在查看').waitFor();

    // The phone's keys reach the agent, and the phone's size holds while it views.
    await phone.send({ type: 'resize', tabId, cols: 40, rows: 12 });
    await phone.send({ type: 'input', tabId, data: b64('size\r') });
    await view.locator('.xterm-rows', { hasText: 'size:12 40' }).waitFor();
    await phone.frame((f, tab) => f.type === 'data' && f.tabId === tab && atob(f.data).includes('size:12 40'), tabId);

    // A picture goes to a file and its quoted path into the prompt.
    await phone.send({ type: 'image', tabId, name: 'shot.jpg', data: Buffer.concat([Buffer.from([0xff, 0xd8, 0xff]), Buffer.from(' picture')]).toString('base64') });
    const saved = await phone.frame((f) => f.type === 'imageOk');
    assert.equal(saved.tabId, tabId);
    assert.match(saved.path, /\/mobile-\d+\.jpg$/);
    await view.locator('.xterm-rows', { hasText: `"${saved.path}"` }).waitFor();
    await phone.send({ type: 'input', tabId, data: b64('\r') });

    // A prompt for later: the tab's queue shows it, and the phones are sent the queue.
    const later = Date.now() + 3600_000;
    await phone.send({ type: 'queueAdd', tabId, text: '稍后再做', sendAt: later });
    await view.locator('.prompt-queue-text', { hasText: '稍后再做' }).waitFor();
    await phone.frame(
      (f, tab) => f.type === 'queues' && (f.queues[tab] ?? []).some((q) => q.text === '稍后再做'),
      tabId,
    );

    // The last viewer leaving gives the tab its window's size again.
    await phone.send({ type: 'detach', tabId });
    await view.getByText('手机正在查看').waitFor({ state: 'detached' });
    // Fitted to the window as it is now (the queue under the terminal takes rows, the label gives
    // one back); the page's resize follows the event over its own channel: ask until it has landed.
    const fitted = async () => `size:${await view.getAttribute('data-rows')} ${await view.getAttribute('data-cols')}`;
    let shown = false;
    for (let i = 0; i < 30 && !shown; i++) {
      await phone.send({ type: 'input', tabId, data: b64('size\r') });
      const want = await fitted();
      assert.notEqual(want, 'size:12 40');
      shown = await view
        .locator('.xterm-rows', { hasText: want })
        .waitFor({ timeout: 500 })
        .then(() => true, () => false);
    }
    assert.ok(shown, `the tab never got its own size back: ${await view.locator('.xterm-rows').innerText()}`);

    // A new session asked for by the phone opens as a tab of the project, started with the
    // phone's choices as agy's arguments.
    const before = await page.locator('.terminal-view').count();
    await phone.send({
      type: 'new', projectPath: project, model: 'm-fast', effort: 'high', mode: 'plan', permissionMode: 'plan',
      extraArgs: "--add-dir '/a b'",
    });
    await page.waitForFunction((n) => document.querySelectorAll('.terminal-view').length === n + 1, before);
    await phone.frame((f) => f.type === 'sessions' && f.tabs.length === 2);
    // The arguments of the latest start once they hold `word` (after the settings file).
    const startedWith = async (word) => {
      let argv = [];
      for (let i = 0; i < 100 && !argv.includes(word); i++) {
        await new Promise((ok) => setTimeout(ok, 100));
        argv = readFileSync(`${RECORD}.argv`, 'utf8').split('\0').slice(0, -1);
      }
      return argv.slice(3);
    };
    assert.deepEqual(await startedWith('m-fast'), ['--model', 'm-fast', '--effort', 'high', '--mode', 'plan', '--add-dir', '/a b']);

    // A resume in a mode of the phone's choosing.
    await phone.send({ type: 'resume', projectPath: project, sessionId: 'conv-9', mode: 'auto', permissionMode: 'auto' });
    await phone.frame((f) => f.type === 'sessions' && f.tabs.length === 3);
    assert.deepEqual(await startedWith('conv-9'), ['--resume', 'conv-9', '--mode', 'auto']);
    assert.deepEqual(opened.errors, []);
  } finally {
    await phonePage?.close();
    await page?.close();
    await backend.close();
  }
});

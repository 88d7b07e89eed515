// The phone page as a phone uses it, served by the gateway of the real backend with the stand-in
// agy: connecting through a saved entry, the list with its quota card and engineering label, the
// mirrored terminal (tail, live line, snapshot, typing, Ctrl-C, reload), the queue, the diff
// review, the file manager, the tools around a session; desktop texts shown as text; a fatal
// close that does not reconnect.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, realpathSync, writeFileSync, readFileSync, utimesSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { checkA11yThemes, freePort, sharedBrowser, skip, startBackend, openRealShell } from './harness.mjs';
import { assistantLine, userLine, writeAgyData } from './agy_data.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const STANDIN_AGY = join(here, '..', '..', 'tests', 'fixtures', 'bin', 'agy');
process.env.QUELT_STANDIN_ECHO = '1';

const PHONE = { width: 390, height: 844 };
const WIDE = { width: 1024, height: 768 };
const quota = {
  status: 'ok',
  tiers: [
    { name: 'gemini-weekly', utilization: 90, resetsAt: '2031-03-04T05:06:00Z' },
    { name: 'gemini-5h', utilization: 35.4, resetsAt: null },
  ],
  updatedAtMs: 1700000000000,
  accountObservedAtMs: 0,
};

const browser = sharedBrowser();

// The backend with the gateway on a free port, the file manager on and a cached quota;
// `prepare(root, home)` adds what the backend must find at its start.
async function gatewayBackend(prepare) {
  const backend = await startBackend({
    prepare: async (root, home) => {
      const data = join(root, 'backend', 'data', 'quelt');
      await mkdir(data, { recursive: true, mode: 0o700 });
      await writeFile(join(data, 'quota-cache.json'), JSON.stringify(quota));
      await prepare?.(root, home);
    },
  });
  const port = await freePort();
  const config = await backend.invoke('get_config');
  await backend.invoke('update_settings', {
    settings: { ...config.settings, agyPath: STANDIN_AGY, mobileEnabled: true, mobileFsEnabled: true, mobilePort: port },
  });
  const { token } = await backend.invoke('mobile_status');
  return { backend, port, token };
}

// A phone page on the gateway, with everything it asks for and every frame it gets recorded.
async function openPhone(port, viewport) {
  const page = await browser().newPage({ viewport, hasTouch: viewport.width < 700, isMobile: viewport.width < 700 });
  page.setDefaultTimeout(15000);
  const phone = { page, requests: [], sockets: [], frames: [], dialogs: [], errors: [] };
  page.on('request', (r) => phone.requests.push(r.url()));
  phone.sent = [];
  page.on('websocket', (ws) => {
    phone.sockets.push(ws.url());
    ws.on('framesent', ({ payload }) => phone.sent.push(JSON.parse(payload)));
    ws.on('framereceived', ({ payload }) => {
      try {
        phone.frames.push(JSON.parse(payload));
      } catch {
        /* not ours to read */
      }
    });
  });
  page.on('dialog', (d) => {
    phone.dialogs.push(d.message());
    void d.accept();
  });
  page.on('pageerror', (e) => phone.errors.push(e));
  await page.goto(`http://127.0.0.1:${port}/`);
  return phone;
}

async function connectThroughSavedEntry(phone, port, token) {
  const { page } = phone;
  await page.getByPlaceholder('名称（可选，如：家里台式机）').fill('测试机');
  await page.locator('#connAddr').fill(`ws://127.0.0.1:${port}`);
  await page.locator('#connToken').fill(token);
  await page.getByRole('button', { name: '保存并连接' }).click();
  await page.getByText('活动会话（点击进入实时镜像）').waitFor();
}

// A PNG of one colour, `width` × `height`, for a picture larger than the phone sends.
function solidPng(width, height) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])));
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([0x33, 0x88, 0xcc], 1 + x * 3);
  const pixels = zlib.deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))]);
}

async function waitForFrame(phone, type) {
  for (let i = 0; i < 200; i++) {
    const found = phone.frames.find((f) => f.type === type);
    if (found) return found;
    await new Promise((ok) => setTimeout(ok, 50));
  }
  throw new Error(`no ${type} frame came`);
}

// The terminal's text, read from its buffer (the GPU renderer draws no text into the page).
function waitForScreen(page, text) {
  return page.waitForFunction((t) => {
    const buffer = window.queltMobile.term.buffer.active;
    let all = '';
    for (let i = 0; i < buffer.length; i++) all += buffer.getLine(i).translateToString(true) + '\n';
    return all.includes(t);
  }, text);
}

// The file manager from the roots down to `folder`, one row at a time.
async function browseTo(page, folder) {
  const files = page.locator('#filesView');
  const steps = ['/', ...folder.split('/').filter(Boolean).map((_, i, parts) => '/' + parts.slice(0, i + 1).join('/'))];
  for (const step of steps) {
    await files.locator(`.row[data-path="${step}"]`).click();
    const label = step === '/' ? '/' : step.split('/').pop();
    await page.waitForFunction((l) => [...document.querySelectorAll('.crumbs a')].at(-1)?.textContent === l, label);
  }
  return files;
}

function git(cwd, env, ...args) {
  execFileSync('git', args, { cwd, env, stdio: 'pipe' });
}

test('a phone connects, mirrors and drives a terminal, queues, reviews and edits', { skip }, async () => {
  const { backend, port, token } = await gatewayBackend();
  let desktop;
  let phone;
  try {
    const project = join(realpathSync(backend.root), 'proj');
    mkdirSync(project);
    writeFileSync(join(project, 'notes.txt'), 'one\ntwo\nthree\n');
    git(project, backend.env, 'init', '-q');
    git(project, backend.env, 'add', '.');
    git(project, backend.env, 'commit', '-qm', 'start');
    writeFileSync(join(project, 'notes.txt'), 'one\nTWO\nthree\n');
    await backend.invoke('add_project', { path: project });

    desktop = (await openRealShell(browser(), backend)).page;
    desktop.setDefaultTimeout(15000);
    await desktop.locator('.project', { hasText: 'proj' }).click();
    await desktop.getByRole('button', { name: '新建 agy' }).click();
    const view = desktop.locator('.terminal-view:visible');
    await view.locator('.xterm-rows', { hasText: 'ready' }).waitFor();
    const tabId = await view.getAttribute('data-tab');

    phone = await openPhone(port, PHONE);
    const { page } = phone;
    await connectThroughSavedEntry(phone, port, token);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('quelt-conns')));
    assert.deepEqual(stored, [{ name: '测试机', addr: `ws://127.0.0.1:${port}`, token }]);

    // The list: quota tiers in their order, with rounded figures, colours and reset times.
    const tiers = page.locator('.quota .tier');
    await tiers.first().waitFor();
    assert.deepEqual(await tiers.locator('.tier-head span').allInnerTexts(), ['Gemini 5h', 'Gemini 周限']);
    assert.deepEqual(await tiers.locator('.tier-head b').allInnerTexts(), ['35%', '90%']);
    assert.equal(await tiers.nth(0).locator('.sub').innerText(), '未开始计时');
    assert.match(await tiers.nth(1).locator('.sub').innerText(), /^03-0\d \d\d:06 重置$/);
    const row = page.locator(`.row[data-tab="${tabId}"]`);
    await row.waitFor();
    await backend.invoke('engineering_begin', { tabId, mode: 'ENG' });
    await row.locator('.eng', { hasText: 'ENG · 待审批' }).waitFor();
    await checkA11yThemes(page, 'the phone\'s session list');

    // A line as wide as the desktop's terminal and wider than the phone's.
    const wide = 'w'.repeat(70);
    await view.locator('.xterm').click();
    await desktop.keyboard.type(wide);
    await desktop.keyboard.press('Enter');
    await view.locator('.xterm-rows', { hasText: `echo:${wide}` }).waitFor();

    // Attaching: the tail, then the desktop's own picture of the screen; then a live line. The
    // first picture is drawn at the desktop's width: the phone asks again and draws one picture.
    await row.click();
    await page.locator('#termView').waitFor();
    await waitForScreen(page, 'ready');
    // Narrow, the keyboard stays with the input field: the terminal takes no focus.
    assert.equal(await page.locator('#termBox textarea').getAttribute('tabindex'), '-1');
    await checkA11yThemes(page, 'the phone\'s mirrored terminal');
    await page.waitForFunction(() => window.queltMobile.perf.snapshotsApplied >= 1);
    assert.ok(phone.frames.some((f) => f.type === 'data' && f.tabId === tabId));
    const pictures = phone.frames.filter((f) => f.type === 'snapshot' && f.tabId === tabId);
    assert.equal(pictures.length, 2);
    assert.ok(pictures[0].data.includes(`echo:${wide}`), 'the first picture keeps the wide line whole');
    assert.deepEqual(phone.sent.filter((f) => f.tabId === tabId).map((f) => f.type).slice(0, 3), ['resize', 'attach', 'serialize']);
    assert.equal(await page.evaluate(() => window.queltMobile.perf.snapshotsApplied), 1);
    await waitForScreen(page, `echo:${'w'.repeat(40)}`);
    await page.locator('#termInput').fill('手机 hello');
    await page.locator('#termInput').press('Enter');
    await waitForScreen(page, 'echo:手机 hello');
    await view.locator('.xterm-rows', { hasText: 'echo:手机 hello' }).waitFor();
    assert.equal(await page.locator('#termInput').inputValue(), '');
    assert.match(await page.locator('#engLine').innerText(), /^ENG · 待审批/);

    // A picture: scaled to 1600 px on its long side, re-encoded as JPEG, saved by the desktop and
    // its path typed into the prompt, where the next line goes after it.
    await page.getByRole('button', { name: '指令' }).click();
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: '发图片' }).click()]);
    await chooser.setFiles({ name: 'shot.png', mimeType: 'image/png', buffer: solidPng(3200, 1200) });
    await page.getByText('图片已发到会话输入行，补一句说明再回车').waitFor();
    const sentImage = phone.sent.find((f) => f.type === 'image');
    assert.equal(sentImage.tabId, tabId);
    assert.equal(sentImage.name, 'shot.png');
    const jpeg = Buffer.from(sentImage.data, 'base64');
    assert.deepEqual([...jpeg.subarray(0, 3)], [0xff, 0xd8, 0xff]);
    assert.deepEqual(
      await page.evaluate(async (b64) => {
        const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))]));
        return [bitmap.width, bitmap.height];
      }, sentImage.data),
      [1600, 600],
    );
    const saved = (await waitForFrame(phone, 'imageOk')).path;
    assert.match(saved, /\/mobile-\d+\.jpg$/);
    assert.deepEqual(readFileSync(saved), jpeg);
    await page.locator('#termInput').fill('看看这张图');
    await page.locator('#termInput').press('Enter');
    // The path is wider than a phone's screen: the echoed line wraps.
    await page.waitForFunction((t) => {
      const buffer = window.queltMobile.term.buffer.active;
      let all = '';
      for (let i = 0; i < buffer.length; i++) {
        const line = buffer.getLine(i);
        all += (line.isWrapped ? '' : '\n') + line.translateToString(!buffer.getLine(i + 1)?.isWrapped);
      }
      return all.includes(t);
    }, `echo:"${saved}" 看看这张图`);

    // A reload comes back to the same tab.
    await page.reload();
    await page.getByText('正在恢复上次会话…').waitFor().catch(() => {});
    await page.locator('#termView:not([hidden])').waitFor();
    await waitForScreen(page, 'echo:手机 hello');

    // The queue: the desktop's queue takes the prompt, and the phone's list shows it back.
    await page.getByRole('button', { name: '队列' }).click();
    await page.locator('#queueText').fill('稍后整理文档');
    await page.getByRole('button', { name: '+10分钟' }).click();
    const before = Date.now();
    await page.getByRole('button', { name: '加入队列' }).click();
    await desktop.locator('.prompt-queue-text', { hasText: '稍后整理文档' }).waitFor();
    await page.locator('.queue-items .row-title', { hasText: '1. 稍后整理文档' }).waitFor();
    const queued = phone.frames.findLast((f) => f.type === 'queues').queues[tabId][0];
    assert.ok(queued.sendAt >= before + 600_000 && queued.sendAt <= Date.now() + 600_000);
    await page.locator('#modal').getByRole('button', { name: '关闭' }).click();
    await page.getByRole('button', { name: '队列(1)' }).waitFor();

    // The diff review: one annotated line goes to the queue as the review prompt.
    await page.getByRole('button', { name: 'Diff' }).click();
    const diff = page.locator('#diffview');
    await diff.getByRole('button', { name: 'notes.txt +1 -1' }).waitFor();
    await diff.locator('.dl.add', { hasText: 'TWO' }).click();
    await diff.getByPlaceholder('输入对这一行的评审意见…').fill('保持小写');
    await diff.getByRole('button', { name: '保存批注' }).click();
    await diff.getByText('已收集 1 条批注').waitFor();
    await diff.getByRole('button', { name: '发到队列 (1)' }).click();
    await desktop.locator('.prompt-queue-text', { hasText: '我对当前未提交改动做了逐行评审' }).waitFor();
    await page.getByRole('button', { name: '队列(2)' }).waitFor();
    const review = phone.frames.findLast((f) => f.type === 'queues').queues[tabId][1].text;
    assert.match(review, /1\. 文件「notes\.txt」第 2 行（新增）：\n {3}TWO\n {3}评审意见：保持小写$/);

    // The file manager: down to the project, edit across a conflict, download.
    await page.getByRole('button', { name: '‹' }).click();
    await page.getByRole('button', { name: '文件' }).click();
    const files = await browseTo(page, project);
    const notes = files.locator(`.row[data-path="${project}/notes.txt"]`);
    await notes.locator('.sub', { hasText: /^14 B · \d\d-\d\d \d\d:\d\d$/ }).waitFor();
    await notes.getByRole('button', { name: '⋯' }).click();
    await page.locator('#modal').getByRole('button', { name: '编辑' }).click();
    const area = page.locator('#editArea:not([disabled])');
    await area.waitFor();
    assert.equal(await area.inputValue(), 'one\nTWO\nthree\n');
    await area.fill('from the phone\n');
    writeFileSync(join(project, 'notes.txt'), 'changed on the desktop\n');
    utimesSync(join(project, 'notes.txt'), new Date(), new Date(Date.now() + 5000));
    await page.locator('#editview').getByRole('button', { name: '保存' }).click();
    await page.locator('#toast', { hasText: '已保存' }).waitFor();
    assert.ok(phone.dialogs.includes('文件在电脑上被修改过，强制覆盖？'));
    assert.equal(readFileSync(join(project, 'notes.txt'), 'utf8'), 'from the phone\n');
    await page.locator('#editview').getByRole('button', { name: '关闭' }).click();

    await notes.getByRole('button', { name: '⋯' }).click();
    const downloading = page.waitForEvent('download');
    await page.locator('#modal').getByRole('button', { name: '下载' }).click();
    const download = await downloading;
    assert.equal(download.suggestedFilename(), 'notes.txt');
    assert.equal(readFileSync(await download.path(), 'utf8'), 'from the phone\n');
    await page.locator('#toast', { hasText: '已开始下载：notes.txt' }).waitFor();

    // Ctrl-C from the key bar ends the stand-in; the phone sees the tab exit.
    await page.getByRole('button', { name: '‹' }).click();
    await row.click();
    await page.locator('#termView:not([hidden])').waitFor();
    await page.getByRole('button', { name: 'Ctrl-C' }).click();
    await page.getByRole('button', { name: '‹' }).click();
    await page.getByText('已退出会话（点击恢复）').waitFor();

    // Everything the page asked for went to the gateway.
    const gateway = [`http://127.0.0.1:${port}/`, `ws://127.0.0.1:${port}`];
    for (const url of [...phone.requests, ...phone.sockets]) assert.ok(gateway.some((g) => url.startsWith(g)), url);
    assert.ok(phone.sockets.length >= 2);
    assert.deepEqual(phone.errors, []);
  } finally {
    await phone?.page.close();
    await desktop?.close();
    await backend.close();
  }
});

test('on a wide screen: desktop texts stay text, themes, reconnects, and an unbound phone stops at the connection view', { skip }, async () => {
  const { backend, port, token } = await gatewayBackend();
  let phone;
  try {
    const tag = '<img src=x onerror="window.pwned=1">';
    await backend.invoke('add_project', { path: realpathSync(backend.root) });
    await backend.invoke('mobile_publish_sessions', {
      sessions: [{ tabId: 'tab-x', sessionId: 's-1', projectPath: `/p/${tag}`, title: tag, status: 'working', model: '', worktreePath: '', worktreeBranch: '' }],
    });
    phone = await openPhone(port, WIDE);
    const { page } = phone;

    // Served by the gateway, the page fills in that gateway.
    assert.equal(await page.locator('#connAddr').inputValue(), `ws://127.0.0.1:${port}`);
    const notice = page.locator('#connectView').getByRole('alert');
    const saved = () => page.evaluate(() => JSON.parse(localStorage.getItem('quelt-conns') ?? '[]'));

    // A wrong token is refused: explained on the page, not kept as a connection.
    await page.locator('#connToken').fill('not-the-token');
    await page.getByRole('button', { name: '保存并连接' }).click();
    await notice.getByText('令牌不正确：请核对电脑端 设置 → 移动端 显示的配对令牌。（未保存这个连接）').waitFor();
    assert.deepEqual(await saved(), []);
    assert.equal(await page.locator('#connToken').inputValue(), 'not-the-token', 'given back to correct');
    await checkA11yThemes(page, 'the phone\'s connection view with a refused token');

    // A relay entry needs its host and room; tried at once, nothing answers here, so it is not kept.
    const closed = await freePort();
    await page.getByRole('button', { name: '中继（外网）' }).click();
    await page.locator('#connAddr').fill(`http://127.0.0.1:${closed}`);
    await page.locator('#connToken').fill('relay-token');
    await page.getByRole('button', { name: '保存并连接' }).click();
    await notice.getByText('请填中继域名和房间号').waitFor();
    await page.getByPlaceholder('房间号 room').fill('room-1234-5678');
    await page.getByRole('button', { name: '保存并连接' }).click();
    await notice.getByText(`无法连接到 http://127.0.0.1:${closed}`, { exact: false }).waitFor();
    assert.match(await notice.innerText(), /（未保存这个连接）$/);
    assert.deepEqual(await saved(), []);
    assert.deepEqual(phone.dialogs, []);

    // A stored relay entry is listed with its room; while it is edited its kind stays fixed.
    await page.evaluate((addr) => localStorage.setItem('quelt-conns', JSON.stringify([{ kind: 'relay', addr, room: 'room-1234-5678', token: 'relay-token' }])), `http://127.0.0.1:${closed}`);
    await page.getByRole('button', { name: '局域网直连' }).click();
    await page.getByText(`中继 · http://127.0.0.1:${closed} · 房间 room-123`, { exact: true }).waitFor();
    await page.getByRole('button', { name: '编辑' }).click();
    await page.getByText('编辑连接').waitFor();
    assert.equal(await page.getByRole('button', { name: '局域网直连' }).isDisabled(), true);
    assert.equal(await page.getByPlaceholder('房间号 room').inputValue(), 'room-1234-5678');
    await page.getByRole('button', { name: '取消编辑' }).click();
    await page.getByRole('button', { name: '局域网直连' }).click();
    await connectThroughSavedEntry(phone, port, token);
    assert.ok(phone.sockets.includes(`ws://127.0.0.1:${closed}/`), phone.sockets.join(' '));
    assert.equal((await saved()).length, 2, 'the accepted entry is kept beside the stored one');

    // The grid: the list in the rail, the note on the stage.
    await page.locator('#app.wide').waitFor();
    await page.locator('#stageEmpty:not([hidden])').waitFor();
    await checkA11yThemes(page, 'the phone page on a wide screen');
    const row = page.locator('.row[data-tab="tab-x"]');
    assert.equal(await row.locator('.row-title').innerText(), tag);
    assert.equal(await row.locator('.sub').innerText(), tag);
    assert.equal(await page.locator('#listView img').count(), 0);

    // A file named with a tag is a name; its Markdown is rendered without its script or handlers.
    const root = realpathSync(backend.root);
    const name = `${tag}.md`;
    writeFileSync(join(root, name), `# 标题\n\n${tag}<script>window.pwned=2</script>\n\n[点我](javascript:window.pwned=3)\n\n\`\`\`js\nconst a = 1;\n\`\`\`\n`);
    await page.getByRole('button', { name: '文件' }).click();
    const files = await browseTo(page, root);
    const named = files.locator('.row').filter({ has: page.getByText(name, { exact: true }) });
    await named.click();
    const viewer = page.locator('#fileview');
    await viewer.locator('.markdown h1', { hasText: '标题' }).waitFor();
    assert.equal(await viewer.locator('.panel-head h2').innerText(), name);
    assert.equal(await viewer.locator('script, [onerror], a[href^="javascript"]').count(), 0);
    await viewer.locator('.markdown pre code.hljs .hljs-keyword', { hasText: 'const' }).waitFor();
    await viewer.getByRole('link', { name: '点我' }).click().catch(() => {});
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await viewer.getByRole('button', { name: '关闭' }).click();
    // A picture is shown only as a data: URL of its own kind.
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
    writeFileSync(join(root, 'dot.png'), png);
    await page.getByRole('button', { name: '刷新' }).click();
    await files.locator(`.row[data-path="${root}/dot.png"]`).click();
    const picture = viewer.locator('img.viewer-img');
    await picture.waitFor();
    assert.equal(await picture.getAttribute('src'), `data:image/png;base64,${png.toString('base64')}`);
    await viewer.getByRole('button', { name: '关闭' }).click();

    // Wide, the terminal takes the keyboard itself; tapping the attached tab again attaches nothing.
    await row.click();
    await page.locator('#termView:not([hidden])').waitFor();
    await page.waitForFunction(() => window.queltMobile.perf.attachSentAt > 0);
    await page.locator('#termBox .xterm').click();
    await page.keyboard.type('q');
    const typed = Buffer.from('q').toString('base64');
    await row.click();
    await page.waitForTimeout(1700);
    assert.deepEqual(phone.sent.filter((m) => m.type === 'attach' || m.type === 'detach').map((m) => m.type), ['attach']);
    assert.ok(phone.sent.some((m) => m.type === 'input' && m.tabId === 'tab-x' && m.data === typed));
    await page.getByRole('button', { name: '‹' }).click();
    assert.equal(phone.sent.at(-1).type, 'detach');

    // Themes follow the system live until one is chosen on the phone.
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    assert.equal(await theme(), 'light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await page.locator('.list-head').getByRole('button', { name: '浅色' }).click();
    assert.equal(await theme(), 'light');
    assert.equal(await page.evaluate(() => localStorage.getItem('quelt-mobile-theme')), 'light');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await theme(), 'light');

    // The gateway going away and coming back: the bar, attempts on the schedule, the list again.
    const settings = (await backend.invoke('get_config')).settings;
    await backend.invoke('update_settings', { settings: { ...settings, mobileEnabled: false } });
    await page.getByText('连接已断开，正在重连…').waitFor();
    const attempts = phone.sockets.length;
    await page.waitForTimeout(3000); // the attempts after 960 and 1536 ms find nothing
    assert.ok(phone.sockets.length >= attempts + 2, `${phone.sockets.length - attempts} attempts`);
    assert.equal(await page.locator('#connectView').isHidden(), true);
    await backend.invoke('update_settings', { settings: { ...settings, mobileEnabled: true } });
    await page.locator('#bar').waitFor({ state: 'hidden', timeout: 20000 });
    await row.waitFor();

    // Unbinding drops the phone; its reconnect is refused and it says the pairing ended.
    await backend.invoke('mobile_unbind');
    await backend.invoke('mobile_status');
    await page.locator('#connectView:not([hidden])').getByText('已保存的连接').waitFor({ timeout: 20000 });
    await notice.getByText('配对已解除', { exact: false }).waitFor();
    await checkA11yThemes(page, 'the phone page after the pairing ended');
    assert.equal(await page.locator('#bar').isVisible(), false, 'no reconnecting bar left behind');
    assert.ok(!phone.dialogs.some((m) => m.includes('鉴权失败')), phone.dialogs.join(' | '));
    const sockets = phone.sockets.length;
    await page.waitForTimeout(3000);
    assert.equal(phone.sockets.length, sockets, 'no reconnect after the refusal');
    assert.equal(await page.evaluate(() => localStorage.getItem('quelt-session')), null);
    assert.deepEqual(phone.errors, []);
  } finally {
    await phone?.page.close();
    await backend.close();
  }
});

test('the tools around a session: quick commands, phrases, references, history, tunnels, windows, a new project', { skip }, async () => {
  const { backend, port, token } = await gatewayBackend();
  let desktop;
  let phone;
  try {
    const root = realpathSync(backend.root);
    const project = join(root, 'proj');
    mkdirSync(join(project, 'src'), { recursive: true });
    mkdirSync(join(project, 'node_modules', 'dep'), { recursive: true });
    writeFileSync(join(project, 'src', 'a.ts'), 'export const a = 1;\n');
    mkdirSync(join(root, 'second'));
    await backend.invoke('add_project', { path: project });

    desktop = (await openRealShell(browser(), backend)).page;
    desktop.setDefaultTimeout(15000);
    await desktop.locator('.project', { hasText: 'proj' }).click();
    await desktop.getByRole('button', { name: '新建 agy' }).click();
    await desktop.locator('.terminal-view:visible .xterm-rows', { hasText: 'ready' }).waitFor();
    const tabId = await desktop.locator('.terminal-view:visible').getAttribute('data-tab');

    phone = await openPhone(port, PHONE);
    const { page } = phone;
    await connectThroughSavedEntry(phone, port, token);
    // On the list the back key is the wrapping app's.
    await page.getByRole('button', { name: '隧道' }).waitFor();
    assert.equal(await page.evaluate(() => window.mobileBack()), false);
    await page.locator(`.row[data-tab="${tabId}"]`).click();
    await waitForScreen(page, 'ready');
    const modal = page.locator('#modal');

    // A slash command goes as its text, then Enter on its own.
    await page.getByRole('button', { name: '指令' }).click();
    await modal.getByRole('button', { name: '压缩上下文 /compact' }).click();
    await waitForScreen(page, 'echo:/compact');
    // A phrase kept on the phone, sent at once when marked so.
    await page.getByRole('button', { name: '＋', exact: true }).click();
    await modal.getByPlaceholder('短语名称（可选，如：查编译错误）').fill('查错');
    await modal.getByPlaceholder('短语内容').fill('看看错误');
    await modal.getByLabel('点击短语直接发送（否则填入输入框）').check();
    await modal.getByRole('button', { name: '添加短语' }).click();
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('quelt-mobile-snippets'))),
      [{ label: '查错', text: '看看错误', direct: true }]);
    await modal.locator('.phrases .row-title', { hasText: '查错' }).click();
    await page.locator('#toast', { hasText: '已发送短语' }).waitFor();
    await waitForScreen(page, 'echo:看看错误');

    // The reference browser: noise folders hidden, a file referenced relative to the project.
    await page.getByRole('button', { name: '指令' }).click();
    await modal.getByRole('button', { name: '引用目录' }).click();
    await modal.getByRole('dialog', { name: '引用文件到对话' }).waitFor();
    await modal.locator(`.row[data-path="${project}/src"]`).click();
    assert.equal(await modal.locator(`.row[data-path="${project}/node_modules"]`).count(), 0);
    await modal.locator(`.row[data-path="${project}/src/a.ts"]`).getByRole('button', { name: '引用' }).click();
    await page.locator('#toast', { hasText: '已引用：a.ts' }).waitFor();
    await modal.locator('#refSearch').fill('a.t');
    await modal.locator('.results .row-main', { hasText: 'src/a.ts' }).waitFor();
    assert.equal(await page.evaluate(() => window.mobileBack()), true);
    await modal.waitFor({ state: 'hidden' });
    await page.locator('#termInput').press('Enter');
    await waitForScreen(page, 'echo:"src/a.ts"');

    // History of a session with no transcript yet.
    await page.getByRole('button', { name: '历史' }).click();
    await page.locator('#histview').getByText('（暂无对话记录）').waitFor();
    assert.equal(await page.evaluate(() => window.mobileBack()), true);
    assert.equal(await page.evaluate(() => window.mobileBack()), true, 'the terminal is left');
    await page.getByText('活动会话（点击进入实时镜像）').waitFor();

    // Tunnels without the relay, and no windows to mirror here.
    await page.getByRole('button', { name: '隧道' }).click();
    await page.getByText('隧道需先在电脑端「设置」里开启公网中继。').waitFor();
    await page.getByRole('button', { name: '‹' }).click();
    await page.getByRole('button', { name: '远控' }).click();
    await page.getByText('没有可镜像的窗口').waitFor();
    await page.getByRole('button', { name: '‹' }).click();

    // A folder picked on the phone becomes a project, and a session starts in it.
    await page.getByRole('button', { name: '＋添加' }).click();
    for (const step of ['/', ...root.split('/').filter(Boolean).map((_, i, parts) => '/' + parts.slice(0, i + 1).join('/'))]) {
      await modal.locator(`.row[data-path="${step}"]`).click();
    }
    await modal.locator(`.row[data-path="${root}/second"]`).click();
    assert.equal(await modal.locator('.tree-foot .sub').innerText(), `${root}/second`);
    await modal.getByRole('button', { name: '添加此目录' }).click();
    await page.locator('#toast', { hasText: '已添加项目：second' }).waitFor();
    await page.getByText('暂无历史会话').waitFor();
    const tabs = await desktop.locator('.terminal-view').count();
    await page.getByRole('button', { name: '＋新建' }).click();
    await modal.getByRole('dialog', { name: '新建 Antigravity 会话' }).waitFor();
    await modal.getByRole('button', { name: '计划模式 plan' }).click();
    await desktop.waitForFunction((n) => document.querySelectorAll('.terminal-view').length === n + 1, tabs);
    const started = phone.sent.findLast((m) => m.type === 'new');
    assert.deepEqual(started, { type: 'new', projectPath: `${root}/second`, model: '', mode: 'plan', permissionMode: 'plan', extraArgs: '' });
    await page.locator('#listView .row[data-tab]').nth(1).waitFor();
    assert.deepEqual(phone.errors, []);
  } finally {
    await phone?.page.close();
    await desktop?.close();
    await backend.close();
  }
});

test('a past session: listed with its title as text, resumed, its conversation above the screen and in the history view', { skip }, async () => {
  const tag = '<svg onload="window.pwned=1">';
  let project;
  const { backend, port, token } = await gatewayBackend(async (root, home) => {
    project = join(realpathSync(root), 'proj');
    mkdirSync(project);
    writeAgyData(home, project, [{
      id: 'conv-1', title: `旧会话 ${tag}`, lastModified: '2026-01-02T03:04:05Z', resumable: true,
      lines: [userLine('第一个问题'), assistantLine('这是回答\n\n第二段'), userLine('<SYSTEM_MESSAGE>内部'), userLine('再问一次')],
    }]);
  });
  let desktop;
  let phone;
  try {
    await backend.invoke('add_project', { path: project });
    desktop = (await openRealShell(browser(), backend)).page;
    desktop.setDefaultTimeout(15000);
    await desktop.locator('.project', { hasText: 'proj' }).click();
    phone = await openPhone(port, PHONE);
    const { page } = phone;
    await connectThroughSavedEntry(phone, port, token);

    await page.locator('#listView .row', { hasText: 'proj' }).click();
    const past = page.locator('#projectView .row', { hasText: '旧会话' });
    await past.waitFor();
    assert.equal(await past.locator('.row-title').innerText(), `旧会话 ${tag}`);
    assert.equal(await past.locator('.sub').innerText(), 'conv-1 · 点击恢复');
    assert.equal(await page.locator('#projectView svg').count(), 0);
    await past.click();
    const modal = page.locator('#modal');
    await modal.getByRole('dialog', { name: '恢复会话 · 选择执行模式' }).waitFor();
    await modal.getByRole('button', { name: '跟随配置默认' }).click();
    assert.deepEqual(phone.sent.findLast((m) => m.type === 'resume'),
      { type: 'resume', projectPath: project, sessionId: 'conv-1', mode: '', permissionMode: '' });

    // The resumed tab: attaching writes the earlier conversation in front of the screen.
    const row = page.locator('#listView .row[data-tab]');
    await row.click();
    await waitForScreen(page, '┄┄ 以下为终端实时画面 ┄┄');
    await waitForScreen(page, '【你】第一个问题');
    await waitForScreen(page, '【Antigravity】这是回答 第二段');
    await waitForScreen(page, 'ready');
    const inject = phone.sent.find((m) => m.type === 'history');
    assert.match(inject.reqId, /^inject:tab-/);

    await page.getByRole('button', { name: '历史' }).click();
    const history = page.locator('#histview .hist');
    await history.nth(2).waitFor();
    assert.deepEqual(await history.allInnerTexts(), ['你\n第一个问题', 'Antigravity\n这是回答\n\n第二段', '你\n再问一次']);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.deepEqual(phone.errors, []);
  } finally {
    await phone?.page.close();
    await desktop?.close();
    await backend.close();
  }
});

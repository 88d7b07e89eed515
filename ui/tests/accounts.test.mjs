// The "agy 账号" page against the real backend: a start over a switch file of an interrupted
// hand-off and a quota cache shows the switch paused, the login taken from the quota, the quota,
// the account's models and the parked queue; editing that queue rewrites the file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startBackend, openRealShell, harnessBinary, servedShell, fakeBackend, emit } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';
const here = dirname(fileURLToPath(import.meta.url));
const STANDIN_AGY = join(here, '..', '..', 'tests', 'fixtures', 'bin', 'agy');
process.env.QUELT_STANDIN_MODELS = 'Fetching models...\\nmodel-pro  Model Pro\\n';
// The terminals' stand-in agy: idle at start, then every line it reads is a turn that ends (idle
// again) once the test creates idle-<n> in this folder.
const turns = await mkdtemp(join(tmpdir(), 'quelt-turns-'));
process.env.QUELT_STANDIN_STATUSLINE = JSON.stringify({ agent_state: 'idle' });
process.env.QUELT_STANDIN_ECHO = '1';
process.env.QUELT_STANDIN_ECHO_TURNS = turns;

const shell = servedShell();

const source = {
  tabId: 'tab-a',
  projectPath: '/p',
  sessionId: 'conv-1',
  title: '原会话',
  args: [],
  addDirs: [],
  queuedItems: [{ text: '第一条' }, { text: '第二条', sendAt: 1900000000000 }],
};
const switchFile = {
  schemaVersion: 2,
  record: {
    id: 'sw-1',
    mode: 'handoff',
    stage: 'awaiting_login',
    targetAccount: 'target@example.invalid',
    forceRelogin: false,
    reusedExistingLogin: false,
    source,
    queuePaused: false,
    loginTerminalOpened: true,
    loginTabId: 'login-1',
    loginPtyGen: 7,
    loginMayHaveChanged: true,
    logoutDone: false,
    loginProbing: false,
    vaultSwitchInFlight: false,
    detail: '等待登录',
    createdAtMs: 1,
    updatedAtMs: 2,
  },
  recoveries: { 'tab-a': { id: 'sw-1', source, targetAccount: 'target@example.invalid', pauseReason: 'switching' } },
};
const quota = {
  status: 'ok',
  tiers: [{ name: 'gemini-5h', utilization: 35, resetsAt: '2030-01-01T00:00:00Z' }],
  subscription: { plan: 'Pro 套餐', status: 'active', tier: ' someone@example.invalid ' },
  updatedAtMs: 1700000000000,
  accountObservedAtMs: 1700000000000,
};

test('a paused switch, the login fallback, the quota and an editable parked queue', { skip }, async () => {
  let data;
  const backend = await startBackend({
    prepare: async (root) => {
      data = join(root, 'backend', 'data', 'quelt');
      await mkdir(data, { recursive: true, mode: 0o700 });
      await writeFile(join(data, 'account-switch.json'), JSON.stringify(switchFile));
      await writeFile(join(data, 'quota-cache.json'), JSON.stringify(quota));
    },
  });
  let page;
  try {
    const config = await backend.invoke('get_config');
    await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: STANDIN_AGY } });
    // The start paused the interrupted switch and wrote it back.
    const stored = JSON.parse(await readFile(join(data, 'account-switch.json'), 'utf8'));
    assert.equal(stored.record.stage, 'paused');
    assert.equal(stored.record.pausedFromStage, 'awaiting_login');

    const opened = await openRealShell(shell.browser(), backend);
    page = opened.page;
    page.setDefaultTimeout(15000);
    await page.locator('.sidebar-page', { hasText: 'agy 账号' }).click();
    const accounts = page.locator('.accounts-page');
    await accounts.locator('.switch-stage[data-stage="paused"]').waitFor();
    assert.match(await accounts.locator('[aria-label="账号切换"]').innerText(), /中断于：等待登录/);
    const login = accounts.locator('.account-email');
    await login.filter({ hasText: 'someone@example.invalid' }).waitFor();
    assert.match(await login.innerText(), /未核实/);
    await accounts.locator('.quota-plan-name', { hasText: 'Pro 套餐' }).waitFor();
    assert.match(await accounts.locator('.quota-bars').innerText(), /35%/);
    await accounts.locator('.official-models', { hasText: 'model-pro' }).waitFor();

    const recovery = accounts.locator('.recovery[data-tab="tab-a"]');
    assert.match(await recovery.locator('.recovery-reason').innerText(), /账号切换进行中/);
    // Edit the first prompt, then move the second above it: the file follows each change.
    const first = recovery.getByRole('textbox', { name: '第 1 条' });
    await first.fill('改过的第一条');
    await first.press('Enter');
    const onDisk = async () => JSON.parse(await readFile(join(data, 'account-switch.json'), 'utf8'));
    const waitFile = async (check) => {
      for (let i = 0; i < 100; i++) {
        const f = await onDisk();
        if (check(f)) return f;
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.fail(JSON.stringify(await onDisk()));
    };
    await waitFile((f) => f.recoveries['tab-a'].source.queuedItems[0].text === '改过的第一条');
    await recovery.getByRole('button', { name: '上移' }).nth(1).click();
    const moved = await waitFile((f) => f.recoveries['tab-a'].source.queuedItems[0].text === '第二条');
    assert.equal(moved.recoveries['tab-a'].source.queuedItems[0].sendAt, 1900000000000);
    // The switch that parked it still holds the same queue.
    assert.deepEqual(moved.record.source.queuedItems, moved.recoveries['tab-a'].source.queuedItems);
    await recovery.getByRole('button', { name: '移除' }).nth(1).click();
    await waitFile((f) => f.recoveries['tab-a'].source.queuedItems.length === 1);
    await recovery.getByRole('textbox', { name: '第 2 条' }).waitFor({ state: 'detached' });
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
  }
});

// Tab ids come from crypto.randomUUID: the test picks them, so that the switch it sends can name
// the tab whose queue it holds.
const FREE_TAB = '00000000-0000-4000-8000-000000000001';
const PAUSED_TAB = '00000000-0000-4000-8000-000000000002';

test("a tab's queue sends one prompt per idle turn, and a paused tab sends nothing", { skip }, async () => {
  const backend = await startBackend();
  let page;
  try {
    const project = join(realpathSync(backend.root), 'proj');
    await mkdir(project);
    await backend.invoke('add_project', { path: project });
    const config = await backend.invoke('get_config');
    await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: STANDIN_AGY } });
    const opened = await openRealShell(shell.browser(), backend);
    page = opened.page;
    page.setDefaultTimeout(15000);
    await page.locator('.project', { hasText: 'proj' }).click();

    const openAgy = async (uuid) => {
      await page.evaluate((id) => {
        crypto.randomUUID = () => id;
      }, uuid);
      await page.getByRole('button', { name: '新建 agy' }).click();
      const view = page.locator(`.terminal-view[data-tab="tab-${uuid}"]`);
      await view.and(page.locator('[data-state="running"]')).waitFor();
      await page.locator('.terminal-tab.active .agent-badge[data-state="idle"]').waitFor();
      return view;
    };
    const screen = (view) => view.locator('.xterm-rows').innerText();
    const waitScreen = (uuid, text) =>
      page.waitForFunction(
        ([id, want]) => document.querySelector(`.terminal-view[data-tab="tab-${id}"] .xterm-rows`)?.textContent.includes(want),
        [uuid, text],
      );

    const free = await openAgy(FREE_TAB);
    const draft = free.getByRole('textbox', { name: '草稿' });
    for (const prompt of ['第一个', '第二个']) {
      await draft.fill(prompt);
      await draft.press('Control+Enter');
    }
    await waitScreen(FREE_TAB, 'echo:第一个');
    // The agent works on the first: the second waits in the queue until it is idle again.
    const queue = free.getByRole('region', { name: '待发队列' });
    await new Promise((r) => setTimeout(r, 800));
    assert.ok(!(await screen(free)).includes('echo:第二个'));
    assert.deepEqual(await queue.locator('.prompt-queue-text').allInnerTexts(), ['第二个']);
    await writeFile(join(turns, 'idle-1'), '');
    await waitScreen(FREE_TAB, 'echo:第二个');
    await queue.waitFor({ state: 'detached' });

    const paused = await openAgy(PAUSED_TAB);
    // A switch that holds this tab's queue, as the backend announces one while it runs.
    const now = await backend.invoke('account_switch_status');
    await backend.emitEvent('account-switch-state', { ...now, revision: now.revision + 1000, pausedTabIds: [`tab-${PAUSED_TAB}`] });
    const pausedQueue = paused.getByRole('region', { name: '待发队列' });
    await pausedQueue.locator('.prompt-queue-paused').waitFor();
    await paused.getByRole('textbox', { name: '草稿' }).fill('不该发出');
    await paused.getByRole('button', { name: '加入队列' }).click();
    await new Promise((r) => setTimeout(r, 1000));
    assert.ok(!(await screen(paused)).includes('echo:不该发出'));
    assert.deepEqual(await pausedQueue.locator('.prompt-queue-text').allInnerTexts(), ['不该发出']);
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
  }
});

// Against a fake backend: a refused edit is shown and the queue read again; a snapshot older
// than the one held (an answer overtaken by an event) changes nothing.
test('a refused queue edit is shown, then the queue is read again; older snapshots are dropped', async () => {
  const snap = (revision, text) => ({
    revision,
    hostAccount: { email: '', verifiedLive: false, observedAtMs: 0 },
    active: null,
    pausedTabIds: ['t1'],
    recoveries: [{ id: 'sw', source: { ...source, tabId: 't1', queuedItems: [{ text }] }, targetAccount: '', pauseReason: 'restart' }],
  });
  let statusCalls = 0;
  const backend = fakeBackend({
    get_config: () => ({ projects: [], settings: {} }),
    account_quota: () => ({ status: 'no_credentials', message: '打开任意 agy 会话后自动同步账号配额', tiers: [], extraUsage: null, subscription: null, updatedAtMs: 0, accountObservedAtMs: 0 }),
    list_models: () => [],
    account_switch_status: () => (++statusCalls === 1 ? snap(5, '原来的') : snap(9, '别处改过的')),
    account_switch_update_queue: () => Promise.reject('原会话恢复记录已经变更，请重新读取。'),
  });
  const { page, errors } = await shell.open(backend);
  try {
    page.setDefaultTimeout(15000);
    await page.locator('.sidebar-page', { hasText: 'agy 账号' }).click();
    const recovery = page.locator('.recovery[data-tab="t1"]');
    const item = recovery.getByRole('textbox', { name: '第 1 条' });
    const shows = (text) =>
      page.waitForFunction((want) => document.querySelector('.recovery[data-tab="t1"] input')?.value === want, text);
    await shows('原来的');
    assert.match(await page.locator('[aria-label="当前登录"]').innerText(), /尚未观察到本机 agy 登录/);
    assert.match(await page.locator('[aria-label="账号配额"]').innerText(), /打开任意 agy 会话后自动同步账号配额/);
    await emit(page, 'account-switch-state', snap(3, '过时的'));
    await page.waitForTimeout(200);
    assert.equal(await item.inputValue(), '原来的');
    await item.fill('我的改动');
    await item.press('Enter');
    await recovery.getByRole('alert').filter({ hasText: '原会话恢复记录已经变更，请重新读取。' }).waitFor();
    await shows('别处改过的');
    assert.equal(statusCalls, 2);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

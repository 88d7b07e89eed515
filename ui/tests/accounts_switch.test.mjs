// Account switches from the "agy 账号" page against the real backend and the agy stand-in: the
// machine's login switched with one agy tab open, and a hand-off of a tab with two waiting prompts
// that resumes the session and sends them once its status line proves account, session and idle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, writeFile } from 'node:fs/promises';
import { realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkA11yThemes, startBackend, openRealShell, harnessBinary, servedShell } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';
const here = dirname(fileURLToPath(import.meta.url));
const STANDIN_AGY = join(here, '..', '..', 'tests', 'fixtures', 'bin', 'agy');
const TARGET = 'target@example.invalid';

const shell = servedShell();

// The stand-in's login: `agy login` writes who signed in, `agy login --status` reads it back.
async function scriptAgy(statusLine) {
  const work = await mkdtemp(join(tmpdir(), 'quelt-switch-'));
  process.env.QUELT_STANDIN_LOGIN_STATE = join(work, 'login-state');
  process.env.QUELT_STANDIN_LOGIN_AS = TARGET;
  process.env.QUELT_STANDIN_STATUSLINE = JSON.stringify(statusLine);
  process.env.QUELT_STANDIN_ECHO = '1';
  process.env.QUELT_STANDIN_ECHO_TURNS = work;
  process.env.QUELT_STANDIN_MODELS = 'model-pro  Model Pro\\n';
  return work;
}

async function openProject(backend) {
  const project = join(realpathSync(backend.root), 'proj');
  await mkdir(project);
  await backend.invoke('add_project', { path: project });
  const config = await backend.invoke('get_config');
  await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: STANDIN_AGY } });
  const opened = await openRealShell(shell.browser(), backend);
  opened.page.setDefaultTimeout(20000);
  await opened.page.locator('.project', { hasText: 'proj' }).click();
  return opened;
}

async function openAgy(page, uuid) {
  // The next tab id is the test's; later ones (the login terminal's) are random again.
  await page.evaluate((id) => {
    const random = crypto.randomUUID.bind(crypto);
    crypto.randomUUID = () => {
      crypto.randomUUID = random;
      return id;
    };
  }, uuid);
  await page.getByRole('button', { name: '新建 agy' }).click();
  const view = page.locator(`.terminal-view[data-tab="tab-${uuid}"]`);
  await view.and(page.locator('[data-state="running"]')).waitFor();
  return view;
}

// Typed into the terminal itself, as the user ends a session.
async function typeExit(view) {
  await view.locator('.xterm').click();
  await view.page().keyboard.type('exit');
  await view.page().keyboard.press('Enter');
}

const card = (page) => page.locator('.switch-card');
const showAccounts = (page) => page.locator('.sidebar-page', { hasText: 'agy 账号' }).click();
const showProject = (page) => page.locator('.project', { hasText: 'proj' }).click();

test('switching the machine login with one agy tab open reaches completed', { skip }, async () => {
  await scriptAgy({ agent_state: 'idle' });
  const backend = await startBackend();
  let page;
  try {
    const opened = await openProject(backend);
    page = opened.page;
    const tab = await openAgy(page, '00000000-0000-4000-8000-0000000000a1');

    await showAccounts(page);
    await page.getByRole('textbox', { name: '目标邮箱' }).fill(TARGET);
    await page.getByRole('button', { name: '切换本机登录' }).click();
    await card(page).and(page.locator('[data-stage="awaiting_exits"]')).waitFor();
    assert.match(await card(page).locator('.switch-detail').innerText(), /等待 1 个/);
    // The page offers only what moves the switch on from here.
    assert.deepEqual(await card(page).locator('.switch-actions button').allInnerTexts(), ['打开官方换登终端', '刷新登录状态', '取消']);

    // The waiting step names the session to close and leads to it.
    const waiting = card(page).getByRole('list', { name: '待退出的会话' });
    assert.deepEqual(await waiting.getByRole('listitem').allInnerTexts(), ['proj · agy 1 前往该会话']);
    assert.equal(await card(page).locator('.switch-steps [aria-current="step"]').innerText(), '等待会话退出');
    await checkA11yThemes(page, 'agy 账号 waiting for a session to close');
    await waiting.getByRole('button', { name: '前往该会话' }).click();
    await tab.waitFor();
    await typeExit(tab);
    await showAccounts(page);
    await card(page).and(page.locator('[data-stage="awaiting_login"]')).waitFor();
    assert.equal(await card(page).getByRole('list', { name: '待退出的会话' }).count(), 0);

    await card(page).getByRole('button', { name: '打开官方换登终端' }).click();
    // The login terminal runs `agy login`; once it ends, agy's own status proves the login.
    await page.locator('.terminal-view', { hasText: 'login:started' }).waitFor();
    await showAccounts(page);
    await card(page).and(page.locator('[data-stage="completed"]')).waitFor();
    assert.match(await card(page).locator('.switch-detail').innerText(), new RegExp(`核验本机登录为 ${TARGET}`));
    await checkA11yThemes(page, 'agy 账号 with a completed switch');
    await card(page).getByRole('button', { name: '关闭' }).click();
    await card(page).waitFor({ state: 'detached' });
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
  }
});

test('a hand-off holds the two waiting prompts until the resumed session proves itself', { skip }, async () => {
  const turns = await scriptAgy({ agent_state: 'idle', conversation_id: 'conv-1', email: TARGET });
  const backend = await startBackend();
  let page;
  try {
    const opened = await openProject(backend);
    page = opened.page;
    const uuid = '00000000-0000-4000-8000-0000000000b1';
    const source = await openAgy(page, uuid);
    await page.locator('.terminal-tab.active .agent-badge[data-state="idle"]').waitFor();
    const draft = source.getByRole('textbox', { name: '草稿' });
    for (const prompt of ['第一个', '第二个', '第三个']) {
      await draft.fill(prompt);
      await draft.press('Control+Enter');
    }
    await page.waitForFunction(
      (id) => document.querySelector(`.terminal-view[data-tab="tab-${id}"] .xterm-rows`)?.textContent.includes('echo:第一个'),
      uuid,
    );
    const queue = source.getByRole('region', { name: '待发队列' });
    assert.deepEqual(await queue.locator('.prompt-queue-text').allInnerTexts(), ['第二个', '第三个']);

    await page.getByRole('button', { name: '切换并接续当前任务' }).click();
    const dialog = page.getByRole('dialog', { name: '切换并接续当前任务' });
    await dialog.getByRole('textbox', { name: '目标邮箱' }).fill(TARGET);
    // The tab's own status line already reports the target: only a forced login goes through it.
    await dialog.getByRole('checkbox', { name: '强制重新登录' }).check();
    await dialog.getByRole('button', { name: '开始切换' }).click();
    await card(page).and(page.locator('[data-stage="awaiting_exits"]')).waitFor();

    await showProject(page);
    await queue.locator('.prompt-queue-paused', { hasText: '队列已暂停' }).waitFor();
    await writeFile(join(turns, 'idle-1'), '');
    await new Promise((r) => setTimeout(r, 800));
    assert.ok(!(await source.locator('.xterm-rows').innerText()).includes('echo:第二个'));
    await typeExit(source);

    await showAccounts(page);
    await card(page).and(page.locator('[data-stage="awaiting_login"]')).waitFor();
    await card(page).getByRole('button', { name: '打开官方换登终端' }).click();
    await page.locator('.terminal-view', { hasText: 'login:started' }).waitFor();
    await showAccounts(page);
    await card(page).locator('.switch-detail', { hasText: '官方命令已核验本机登录为目标账号' }).waitFor();

    await card(page).getByRole('button', { name: '恢复原会话' }).click();
    // The source tab starts again with --resume; its status line proves e-mail, session and idle.
    await page.waitForFunction(
      (id) => (document.querySelector(`.terminal-view[data-tab="tab-${id}"] .xterm-rows`)?.textContent ?? '').includes('echo:第三个'),
      uuid,
    );
    await showAccounts(page);
    await card(page).and(page.locator('[data-stage="completed"]')).waitFor();
    const status = await backend.invoke('account_switch_status');
    assert.deepEqual(status.pausedTabIds, []);
    assert.equal(status.recoveries[0].pauseReason, null);
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
  }
});

test('a login the official command cannot confirm is shown as the step 账号未核实 with the ways on', { skip }, async () => {
  await scriptAgy({ agent_state: 'idle' });
  // The login terminal signs in, but agy's own status check then fails.
  process.env.QUELT_STANDIN_LOGIN_STATUS_EXIT = '1';
  const backend = await startBackend();
  let page;
  try {
    const opened = await openProject(backend);
    page = opened.page;
    await showAccounts(page);
    await page.getByRole('textbox', { name: '目标邮箱' }).fill(TARGET);
    await page.getByRole('button', { name: '切换本机登录' }).click();
    await card(page).and(page.locator('[data-stage="awaiting_login"]')).waitFor();
    await card(page).getByRole('button', { name: '打开官方换登终端' }).click();
    await page.locator('.terminal-view', { hasText: 'login:started' }).waitFor();
    await showAccounts(page);
    await card(page).and(page.locator('[data-stage="identity_unverified"]')).waitFor();

    const steps = card(page).getByRole('list', { name: '切换步骤' });
    assert.deepEqual(await steps.getByRole('listitem').allInnerTexts(), ['等待会话退出', '等待登录', '账号未核实', '已完成']);
    assert.equal(await steps.locator('[aria-current="step"]').innerText(), '账号未核实');
    assert.match(await card(page).locator('.switch-detail').innerText(), /官方命令未能确认当前登录/);
    assert.deepEqual(await card(page).locator('.switch-actions button').allInnerTexts(), ['打开官方换登终端', '刷新登录状态', '确认本机登录', '取消']);
    await card(page).getByRole('button', { name: '取消' }).click();
    await card(page).locator('[data-stage="canceled"]').waitFor();
    assert.deepEqual(opened.errors, []);
  } finally {
    delete process.env.QUELT_STANDIN_LOGIN_STATUS_EXIT;
    await page?.close();
    await backend.close();
  }
});

// The live agent status. Against the real backend (quelt_ui_harness): the stand-in agy runs the
// installed hook entries and its status-line command as the real CLI does, asks a question, and
// the tab shows its state, its model and the question; answering from the buttons types the keys.
// Against a fake one: how an answer follows the highlight on the screen, and what a failure shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, realpathSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startBackend, openRealShell, harnessBinary, fakeBackend, emit, servedShell } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';
const here = dirname(fileURLToPath(import.meta.url));
const STANDIN_AGY = join(here, '..', '..', 'tests', 'fixtures', 'bin', 'agy');

// The backend hands its environment on to the terminals. The stand-in reports one status line,
// then asks, then echoes lines until "exit".
const QUESTION = '部署到哪个环境？';
const OPTIONS = ['开发', '测试', '生产'];
process.env.QUELT_STANDIN_STATUSLINE = JSON.stringify({
  conversation_id: 'conv-q1',
  email: 'someone@example.invalid',
  plan_tier: 'Pro',
  quota: {
    'gemini-weekly': { used_fraction: 0.12 },
    'gemini-5h': { remaining_fraction: 0.65, reset_time: '2030-01-01T00:00:00Z' },
  },
  model: { display_name: 'Gemini Test', effort: 'high' },
  context_window: { used_percentage: 42.5 },
  agent_state: 'working',
});
process.env.QUELT_STANDIN_QUESTION = [QUESTION, ...OPTIONS].join('|');
process.env.QUELT_STANDIN_CONVERSATION = 'conv-q1';
process.env.QUELT_STANDIN_ECHO = '1';

const shell = servedShell();

const screenText = (page) => page.locator('.terminal-view:visible .xterm-rows').innerText();

async function waitForScreen(page, text) {
  try {
    await page.waitForFunction(
      (want) => [...document.querySelectorAll('.terminal-view')].some((v) => v.style.display !== 'none' && v.querySelector('.xterm-rows')?.textContent.includes(want)),
      text,
    );
  } catch {
    assert.ok((await screenText(page)).includes(text), `the screen never showed ${text}: ${await screenText(page)}`);
  }
}

test('a question from agy is shown on its tab and answered from the buttons by keys', { skip }, async () => {
  const backend = await startBackend();
  let page;
  try {
    const project = join(realpathSync(backend.root), 'proj');
    mkdirSync(project);
    await backend.invoke('add_project', { path: project });
    const config = await backend.invoke('get_config');
    // The settings name the port the harness's own hook server listens on, never the default one.
    const port = config.settings.hookPort;
    assert.ok(port > 0 && port !== 45913, `hookPort ${port}`);
    await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: STANDIN_AGY } });
    await backend.invoke('install_hooks');
    const hooks = JSON.parse(readFileSync(join(backend.root, 'backend', 'home', '.gemini', 'config', 'hooks.json'), 'utf8'));
    const command = hooks['quelt-hook'].PreToolUse[0].hooks[0].command;
    const relay = /^'([^']+)' --hook-relay --port (\d+)$/.exec(command);
    assert.ok(relay && existsSync(relay[1]) && Number(relay[2]) === port, command);

    const opened = await openRealShell(shell.browser(), backend);
    page = opened.page;
    page.setDefaultTimeout(15000);
    await page.locator('.project', { hasText: 'proj' }).click();
    await page.getByRole('button', { name: '新建 agy' }).click();
    const view = page.locator('.terminal-view:visible');
    await page.locator('.terminal-view[data-state="running"]').waitFor();
    const badge = page.locator('.terminal-tab.active .agent-badge');

    // The question arrives through the hooks, its prompt through the terminal.
    await badge.and(page.locator('[data-state="waiting"]')).waitFor();
    assert.equal(await badge.innerText(), '等待中');
    const panel = page.getByRole('group', { name: '问题' });
    await panel.getByText(QUESTION).waitFor();
    assert.deepEqual(await panel.getByRole('button').allInnerTexts(), OPTIONS);
    await waitForScreen(page, `❯ 1. ${OPTIONS[0]}`);

    // The status line's model and context use, and the quota it cached.
    assert.equal(await page.locator('.agent-model').innerText(), '模型 Gemini Test · 推理 high · 上下文 43%');
    await page.locator('.status-quota', { hasText: 'Gemini 5h 35%' }).waitFor();
    assert.deepEqual(await page.locator('.status-quota > span').allInnerTexts(), ['Pro', 'Gemini 5h 35%', 'Gemini 周限 12%']);

    // A report of an older incarnation of the tab changes nothing.
    const tabId = await view.getAttribute('data-tab');
    const gen = Number(await view.getAttribute('data-gen'));
    await page.evaluate(
      ([tabId, ptyGen]) =>
        window.__QUELT_IPC__.deliver('session-status', JSON.stringify({ event: 'Stop', tabId, sessionId: 'conv-q1', state: 'idle', ptyGen })),
      [tabId, gen - 1],
    );

    // Choosing the third option moves the highlight down twice, then submits it.
    await panel.getByRole('button', { name: OPTIONS[2] }).click();
    await waitForScreen(page, `answer:${OPTIONS[2]}`);
    await badge.and(page.locator('[data-state="working"]')).waitFor();
    await panel.waitFor({ state: 'detached' });
    assert.ok((await screenText(page)).includes(`❯ 3. ${OPTIONS[2]}`));

    // A button made for a question that is no longer open types nothing and says why.
    await page.evaluate(
      ([tabId, ptyGen, options]) =>
        window.__QUELT_IPC__.deliver(
          'session-status',
          JSON.stringify({
            event: 'PreToolUse',
            tabId,
            sessionId: 'conv-q1',
            state: 'waiting',
            waitingKind: 'question',
            decision: { id: 'stale-question', question: 'again?', options, tabId, ptyGen },
            message: '',
            ptyGen,
          }),
        ),
      [tabId, gen, OPTIONS],
    );
    const stale = page.getByRole('group', { name: '问题' });
    await stale.getByRole('button', { name: OPTIONS[2] }).click();
    await stale.getByRole('alert').getByText('问题已失效或已提交').waitFor();
    assert.ok(!(await screenText(page)).includes('echo:'), 'something was typed into the terminal');

    // The end of the process is the end of the agent.
    await page.locator('.terminal-view:visible .xterm').click();
    await page.keyboard.type('exit');
    await page.keyboard.press('Enter');
    await badge.and(page.locator('[data-state="exited"]')).waitFor();
    assert.equal(await badge.innerText(), '已退出');
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
  }
});

// ---- The calling pattern, against a fake backend ----------------------------------------------

const PROMPT = `? ${QUESTION}\r\n❯ 1. ${OPTIONS[0]}\r\n  2. ${OPTIONS[1]}\r\n  3. ${OPTIONS[2]}\r\n`;
// The prompt redrawn with the highlight on the second option, as agy does after a down arrow.
const MOVED = `\x1b[3A\r\x1b[2K  1. ${OPTIONS[0]}\r\n\r\x1b[2K❯ 2. ${OPTIONS[1]}\r\n\r\x1b[2K  3. ${OPTIONS[2]}\r\n`;
const GEN = 7;

async function fakeTab(decisionAnswer) {
  const backend = fakeBackend({
    get_config: () => ({ projects: [{ path: '/work/p', name: 'p' }], settings: {} }),
    account_quota: () => ({ status: 'no_credentials', message: '打开任意 agy 会话后自动同步账号配额', tiers: [], extraUsage: null, subscription: null, updatedAtMs: 0, accountObservedAtMs: 0 }),
    pty_spawn: () => GEN,
    pty_resize: () => null,
    pty_write: () => null,
    pty_kill: () => null,
    scrollback_load: () => null,
    scrollback_gc: () => null,
    decision_answer: decisionAnswer,
  });
  const opened = await shell.open(backend);
  const page = opened.page;
  page.setDefaultTimeout(15000);
  await page.locator('.project', { hasText: 'p' }).click();
  await page.getByRole('button', { name: '新建 agy' }).click();
  const tabId = await page.locator(`.terminal-view[data-gen="${GEN}"]`).getAttribute('data-tab');
  const write = (text) => emit(page, 'pty-data', { tabId, data: Buffer.from(text).toString('base64'), ptyGen: GEN });
  const report = (fields) =>
    emit(page, 'session-status', {
      event: 'PreToolUse',
      tabId,
      sessionId: 'conv-1',
      state: 'waiting',
      waitingKind: 'question',
      decision: null,
      message: '',
      model: '',
      effort: '',
      contextPct: null,
      ptyGen: GEN,
      ...fields,
    });
  const answers = () => backend.calls.filter((c) => c.cmd === 'decision_answer').map((c) => JSON.parse(c.args));
  return { backend, page, errors: opened.errors, tabId, write, report, answers };
}

const decision = (tabId) => ({ id: 'd1', question: QUESTION, options: OPTIONS, tabId, ptyGen: GEN });

test('an answer moves the highlight, waits for the screen to show it, then submits', async (t) => {
  await t.test('the highlight reaches the chosen option', async () => {
    const tab = await fakeTab(() => null);
    try {
      await tab.write(PROMPT);
      await tab.report({ decision: decision(tab.tabId) });
      await tab.page.getByRole('button', { name: OPTIONS[1] }).click();
      await tab.backend.waitFor((c) => c.cmd === 'decision_answer');
      await tab.write(MOVED);
      await tab.backend.waitFor((c) => c.cmd === 'decision_answer' && JSON.parse(c.args).current === 1);
      const call = { tabId: tab.tabId, sessionId: 'conv-1', ptyGen: GEN, decisionId: 'd1' };
      assert.deepEqual(tab.answers(), [
        { ...call, current: 0, selected: 1 },
        { ...call, current: 1, selected: 1 },
      ]);
      assert.equal(await tab.page.locator('.status-quota').innerText(), '打开任意 agy 会话后自动同步账号配额');
      assert.deepEqual(tab.errors, []);
    } finally {
      await tab.page.close();
    }
  });

  await t.test('a highlight that never gets there is reported and nothing is submitted', async () => {
    const tab = await fakeTab(() => null);
    try {
      await tab.write(PROMPT);
      await tab.report({ decision: decision(tab.tabId) });
      await tab.page.getByRole('button', { name: OPTIONS[2] }).click();
      await tab.page.getByRole('alert').getByText('高亮未能移到所选选项，请前往会话核对').waitFor();
      assert.deepEqual(tab.answers().map((a) => [a.current, a.selected]), [[0, 2]]);
      assert.ok(await tab.page.getByRole('button', { name: OPTIONS[2] }).isEnabled());
    } finally {
      await tab.page.close();
    }
  });

  await t.test('the highlighted option is submitted at once; a refusal shows its text', async () => {
    const tab = await fakeTab(() => {
      throw '问题、选项或会话状态已变化，请前往会话核对';
    });
    try {
      await tab.write(PROMPT);
      await tab.report({ decision: decision(tab.tabId) });
      await tab.page.getByRole('button', { name: OPTIONS[0] }).click();
      await tab.page.getByRole('alert').getByText('问题、选项或会话状态已变化，请前往会话核对').waitFor();
      assert.deepEqual(tab.answers().map((a) => [a.current, a.selected]), [[0, 0]]);
    } finally {
      await tab.page.close();
    }
  });

  await t.test('other waits show their text, and a question without options its message', async () => {
    const tab = await fakeTab(() => null);
    try {
      const panel = tab.page.getByRole('region', { name: '会话状态' });
      await tab.report({ waitingKind: 'permission' });
      await panel.getByText('Antigravity 正在等待你的确认或输入').waitFor();
      await tab.report({ message: 'Antigravity 正在等待你回答问题' });
      await panel.getByText('Antigravity 正在等待你回答问题').waitFor();
      assert.equal(await tab.page.getByRole('group', { name: '问题' }).count(), 0);
    } finally {
      await tab.page.close();
    }
  });
});

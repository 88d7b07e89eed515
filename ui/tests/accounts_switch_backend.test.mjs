// A hand-off through the backend alone, with the agy stand-in in real terminals and status lines
// posted to the hook server as a terminal's relay posts them: login terminal, resume terminal and
// three posts to completed with the queue released; and a resume terminal that ends early, then
// the hand-off summary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp } from 'node:fs/promises';
import { realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startBackend, harnessBinary } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';
const here = dirname(fileURLToPath(import.meta.url));
const STANDIN_AGY = join(here, '..', '..', 'tests', 'fixtures', 'bin', 'agy');
const TARGET = 'target@example.invalid';

const work = await mkdtemp(join(tmpdir(), 'quelt-handoff-'));
process.env.QUELT_STANDIN_LOGIN_STATE = join(work, 'login-state');
process.env.QUELT_STANDIN_LOGIN_AS = TARGET;
// The terminals report themselves busy: only the test's posts say idle.
process.env.QUELT_STANDIN_STATUSLINE = JSON.stringify({ agent_state: 'working' });
process.env.QUELT_STANDIN_WAIT = '1';

async function until(read, check, what) {
  for (let i = 0; i < 200; i++) {
    const value = await read();
    if (check(value)) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${what}: ${JSON.stringify(await read())}`);
}

// Up to the resume terminal running under the new login.
async function resumeUnderNewLogin(backend) {
  const project = join(realpathSync(backend.root), 'proj');
  await mkdir(project);
  await backend.invoke('add_project', { path: project });
  const config = await backend.invoke('get_config');
  await backend.invoke('update_settings', { settings: { ...config.settings, agyPath: STANDIN_AGY } });
  const hookPort = (await backend.invoke('get_config')).settings.hookPort;
  const spawn = (tabId, extra = {}) =>
    backend.invoke('pty_spawn', { tabId, cwd: project, args: [], cols: 80, rows: 24, colorScheme: 'dark', engine: 'agy', projectPath: project, ...extra });
  const status = () => backend.invoke('account_switch_status');
  const stage = (want) => until(status, (s) => s.active?.stage === want, want);

  await spawn('src');
  const source = {
    tabId: 'src',
    projectPath: project,
    sessionId: 'conv-1',
    title: '原任务',
    queuedItems: [{ text: '第一条' }, { text: '第二条' }],
  };
  const begun = await backend.invoke('account_switch_begin', { req: { mode: 'handoff', targetAccount: TARGET, source } });
  assert.equal(begun.active.stage, 'awaiting_exits');
  assert.deepEqual(begun.pausedTabIds, ['src']);
  await backend.invoke('pty_kill', { tabId: 'src' });
  await stage('awaiting_login');

  const prepared = await backend.invoke('account_switch_prepare_login', { candidateTabId: 'login' });
  assert.equal(prepared.tabId, 'login');
  await spawn('login', { accountLogin: true });
  await until(status, (s) => s.active?.detail.startsWith('官方命令已核验本机登录为目标账号'), 'verified');

  const resumed = await backend.invoke('account_switch_prepare_resume');
  assert.equal(resumed.active.stage, 'resuming');
  const gen = await spawn('src', { args: ['--resume', 'conv-1'] });
  await until(status, (s) => s.active?.resumePtyGen === gen, 'resume terminal bound');
  const post = (payload) =>
    fetch(`http://127.0.0.1:${hookPort}/quelt-statusline?tab=src&gen=${gen}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(payload),
    }).then((r) => assert.equal(r.status, 200));
  return { status, stage, post };
}

test('a hand-off completes on the third status line and releases the queue', { skip }, async () => {
  const backend = await startBackend();
  try {
    const { status, stage, post } = await resumeUnderNewLogin(backend);
    await post({ email: TARGET });
    await until(status, (s) => s.active?.observedEmail === TARGET, 'e-mail seen');
    await post({ conversation_id: 'conv-1' });
    await until(status, (s) => s.active?.observedSessionId === 'conv-1', 'session seen');
    assert.equal((await status()).active.stage, 'resuming');
    await post({ agent_state: 'idle' });
    const done = await stage('completed');
    assert.deepEqual(done.pausedTabIds, []);
    assert.equal(done.recoveries.find((r) => r.source.tabId === 'src').pauseReason, null);
    assert.equal(done.active.queuePaused, false);
  } finally {
    await backend.close();
  }
});

test('a resume terminal that ends early leaves the hand-off summary', { skip }, async () => {
  const backend = await startBackend();
  try {
    const { stage } = await resumeUnderNewLogin(backend);
    await backend.invoke('pty_kill', { tabId: 'src' });
    const lost = await stage('session_inaccessible');
    assert.match(lost.active.detail, /恢复进程在确认原会话可访问前结束/);
    const { summary, snapshot } = await backend.invoke('account_switch_handoff_new_session');
    assert.equal(
      summary,
      `接续原会话任务：原任务\n原会话 ID：conv-1\n工作目录：${snapshot.active.source.projectPath}\n` +
        '\n原待发队列（共 2 条）：\n1. 第一条\n2. 第二条\n\n请结合当前工作区代码与上述上下文继续推进。',
    );
    assert.equal(snapshot.active.stage, 'completed');
    assert.equal(snapshot.recoveries[0].pauseReason, 'new_session');
  } finally {
    await backend.close();
  }
});

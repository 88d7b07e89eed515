// The shell in Chromium: the window frame, what get_config answers, and the quit hand-shake.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeBackend, emit, servedShell } from './harness.mjs';

const shell = servedShell();

async function text(page, selector) {
  return (await page.locator(selector).innerText()).trim();
}

test('get_config decides what the frame shows', async (t) => {
  const cases = [
    {
      name: 'the error text while settings do not exist',
      getConfig: () => {
        throw 'state not managed for field `state` on command `get_config`';
      },
      error: 'state not managed for field `state` on command `get_config`',
      projects: [],
      status: '配置加载失败',
    },
    {
      name: 'the registered projects, by name or else by path',
      getConfig: () => ({
        projects: [
          { path: '/work/alpha', name: 'alpha' },
          { path: '/work/beta', name: '' },
        ],
      }),
      error: null,
      projects: ['alpha', '/work/beta'],
      status: '配置已加载',
    },
    {
      name: 'an empty list',
      getConfig: () => ({ projects: [] }),
      error: null,
      projects: [],
      empty: '暂无项目',
      status: '配置已加载',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const backend = fakeBackend({ get_config: c.getConfig });
      const { page, errors } = await shell.open(backend);
      try {
        await page.locator('.status-bar').filter({ hasText: c.status }).waitFor();
        for (const part of ['.sidebar', '.main-area', '.status-bar']) {
          assert.ok(await page.locator(part).isVisible(), `${part} is shown`);
        }
        if (c.error === null) {
          assert.equal(await page.locator('.error').count(), 0);
        } else {
          assert.equal(await text(page, '.error'), c.error);
        }
        assert.deepEqual(await page.locator('.project').allInnerTexts(), c.projects);
        if (c.empty) assert.equal(await text(page, '.sidebar .muted'), c.empty);
        assert.deepEqual(
          backend.calls.filter((call) => call.cmd === 'get_config').map((call) => [call.cmd, call.args]),
          [['get_config', '{}']],
          'one get_config call without arguments',
        );
        assert.deepEqual(errors, []);
      } finally {
        await page.close();
      }
    });
  }
});

test('app-quitting is answered with quit_ready for the same attempt', async () => {
  const backend = fakeBackend({ get_config: () => ({ projects: [] }), quit_ready: () => null });
  const { page } = await shell.open(backend);
  try {
    await backend.waitFor((c) => c.cmd === 'get_config');
    for (const attempt of [1, 2]) {
      await emit(page, 'app-quitting', attempt);
      await backend.waitFor((c) => c.cmd === 'quit_ready' && JSON.parse(c.args).attemptId === attempt);
    }
    const answers = backend.calls.filter((c) => c.cmd === 'quit_ready').map((c) => JSON.parse(c.args));
    assert.deepEqual(answers, [{ attemptId: 1 }, { attemptId: 2 }]);
  } finally {
    await page.close();
  }
});

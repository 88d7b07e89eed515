// The front end against the real backend (quelt_ui_harness): the configuration it answers, a
// project's files with preview, rename, create, trash and live refresh, the work tree's diff and
// the worktree panel, on git repositories made here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { launchBrowser, harnessBinary, withBackend as withRealBackend } from './harness.mjs';

const skip = harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)';

// A 1×1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);
const MAIN_TS = 'const answer = 42; // the answer\nexport function greet(name: string) {\n  return `hi ${name}`;\n}\n';

let browser;

before(async () => {
  if (!skip) browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// Every test gets a backend of its own, started from an empty configuration.
const withBackend = (work) => withRealBackend(browser, work);

function writeTree(dir, files) {
  for (const [rel, content] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, rel)), { recursive: true });
    writeFileSync(join(dir, rel), content);
  }
}

function makeRepo(backend, name, files) {
  const dir = join(realpathSync(backend.root), name);
  writeTree(dir, files);
  backend.git(dir, 'init', '-q');
  backend.git(dir, 'add', '-A');
  backend.git(dir, 'commit', '-qm', 'first');
  return dir;
}

// Registers the folder, opens the page and picks the project in the sidebar.
async function openProject(backend, openPage, dir) {
  await backend.invoke('add_project', { path: dir });
  const opened = await openPage();
  await opened.page.locator('.project', { hasText: basename(dir) }).click();
  await opened.page.locator('.workspace .tree').waitFor();
  return opened;
}

const treeNames = (page) => page.locator('.tree-row .tree-name').allInnerTexts();

async function waitForTree(page, names) {
  try {
    await page.waitForFunction(
      (want) => JSON.stringify([...document.querySelectorAll('.tree-row .tree-name')].map((e) => e.textContent)) === want,
      JSON.stringify(names),
    );
  } catch {
    assert.deepEqual(await treeNames(page), names);
  }
}

const row = (page, path) => page.locator(`.tree-row[data-path="${path}"]`);

// Opens the folders on the way to `rel` below `root`, then the entry itself.
async function openEntry(page, root, rel) {
  const parts = rel.split('/');
  for (let n = 1; n < parts.length; n++) {
    const folder = row(page, join(root, ...parts.slice(0, n)));
    if ((await folder.getAttribute('aria-expanded')) !== 'true') await folder.click();
  }
  await row(page, join(root, rel)).click();
}

const workspaceButton = (page, name) => page.locator('.workspace').getByRole('button', { name, exact: true });

async function submitName(page, action, name) {
  await workspaceButton(page, action).click();
  await page.getByLabel('名称', { exact: true }).fill(name);
  await workspaceButton(page, '确定').click();
}

test('the page gets its answers from the real backend', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const { page, errors } = await openPage();
    await page.locator('.status-bar').filter({ hasText: '配置已加载' }).waitFor();
    assert.equal((await page.locator('.sidebar .muted').innerText()).trim(), '暂无项目');

    const cases = [
      { cmd: 'nope', args: {}, outcome: { rejected: 'Command nope not found' } },
      {
        cmd: 'fs_list_dir',
        args: {},
        outcome: { rejected: 'invalid args `path` for command `fs_list_dir`: command fs_list_dir missing required key path' },
      },
      { cmd: 'relative_path', args: { base: '/a/b', path: '/a/b/c/d' }, outcome: { resolved: 'c/d' } },
      { cmd: 'relative_path', args: { base: '/a/b', path: '/a/bc' }, outcome: { resolved: '/a/bc' } },
      { cmd: 'fs_list_dir', args: { path: join(backend.root, 'missing') }, outcome: { rejected: 'No such file or directory (os error 2)' } },
    ];
    for (const c of cases) {
      const outcome = await page.evaluate(
        ([cmd, args]) =>
          window.__QUELT_IPC__.invoke(cmd, args).then(
            (resolved) => ({ resolved }),
            (rejected) => ({ rejected }),
          ),
        [c.cmd, c.args],
      );
      assert.deepEqual(outcome, c.outcome, `${c.cmd} ${JSON.stringify(c.args)}`);
    }

    // A folder outside git: registered from here, shown after a reload, without diff or worktrees.
    const plain = join(realpathSync(backend.root), 'plain');
    writeTree(plain, { 'a.txt': 'a\n' });
    const config = await backend.invoke('add_project', { path: plain });
    assert.deepEqual(config.projects, [{ path: plain, name: 'plain' }]);
    await page.reload();
    await page.waitForFunction(() => window.__queltEventsOpen === true);
    await page.locator('.project', { hasText: 'plain' }).click();
    await waitForTree(page, ['a.txt']);
    for (const tab of ['变更', 'Worktree']) {
      await page.getByRole('tab', { name: tab }).click();
      await page.locator('.workspace .notice', { hasText: '不是 Git 仓库' }).waitFor();
    }

    await backend.answerDialog('folder', plain);
    await backend.answerDialog('confirm', true);
    await assert.rejects(backend.answerDialog('sideways', 1), /400/);
    assert.deepEqual(errors, []);
  });
});

test('a project is browsed, previewed, renamed and its diff shown', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const repo = makeRepo(backend, 'demo', {
      'README.md': '# Demo\n\nSome `code` here.\n',
      'src/main.ts': MAIN_TS,
      'logo.png': PNG,
      'data.bin': Buffer.from([1, 2, 0, 3]),
    });
    const { page, errors } = await openProject(backend, openPage, repo);
    // git's own folder is left out, as file views do.
    await waitForTree(page, ['src', 'data.bin', 'logo.png', 'README.md']);

    const previews = [
      {
        file: 'README.md',
        spans: { heading: ['# Demo'], string: ['`code`'] },
        lines: ['# Demo', '', 'Some `code` here.'],
      },
      {
        file: 'src/main.ts',
        spans: { keyword: ['const', 'export', 'function', 'return'], number: ['42'], comment: ['// the answer'] },
        lines: MAIN_TS.trimEnd().split('\n'),
      },
      { file: 'logo.png', image: true },
      { file: 'data.bin', notice: '二进制文件，无法预览' },
    ];
    for (const p of previews) {
      await openEntry(page, repo, p.file);
      await page.locator('.preview-name', { hasText: basename(p.file) }).waitFor();
      const preview = page.locator('.preview');
      if (p.lines) {
        await preview.locator('.code').waitFor();
        assert.deepEqual(await preview.locator('.line-text').allTextContents(), p.lines, p.file);
        for (const [kind, texts] of Object.entries(p.spans)) {
          assert.deepEqual(await preview.locator(`.tok-${kind}`).allTextContents(), texts, `${p.file} ${kind}`);
        }
      }
      if (p.image) {
        const img = preview.locator('img');
        await img.waitFor();
        assert.match(await img.getAttribute('src'), /^data:image\/png;base64,/);
        await page.waitForFunction(() => document.querySelector('.preview img')?.naturalWidth === 1);
      }
      if (p.notice) assert.equal((await preview.locator('.notice').innerText()).trim(), p.notice);
    }

    // Renaming the open file keeps it open under its new name.
    await openEntry(page, repo, 'src/main.ts');
    await submitName(page, '重命名', 'app.ts');
    await row(page, join(repo, 'src/app.ts')).waitFor();
    await row(page, join(repo, 'src/main.ts')).waitFor({ state: 'detached' });
    await page.locator('.preview-name', { hasText: 'app.ts' }).waitFor();
    assert.equal(readFileSync(join(repo, 'src/app.ts'), 'utf8'), MAIN_TS);
    assert.ok(!existsSync(join(repo, 'src/main.ts')));

    // The backend's refusal is shown as it is, and nothing moves.
    await openEntry(page, repo, 'README.md');
    await submitName(page, '重命名', 'data.bin');
    await page.locator('.file-tree .error', { hasText: '目标名称已存在' }).waitFor();
    await workspaceButton(page, '取消').click();
    assert.ok(existsSync(join(repo, 'README.md')));

    // A change made outside the application reaches the open preview.
    writeFileSync(join(repo, 'README.md'), '# Demo\n\nChanged line.\n');
    await page.locator('.preview .line-text', { hasText: 'Changed line.' }).waitFor();

    await page.getByRole('tab', { name: '变更' }).click();
    const expected = [
      { path: 'README.md', badge: null, del: [[3, null, 'Some `code` here.']], add: [[null, 3, 'Changed line.']] },
      { path: 'src/main.ts', badge: '删除', del: MAIN_TS.trimEnd().split('\n').map((t, n) => [n + 1, null, t]), add: [] },
      { path: 'src/app.ts', badge: '新增', del: [], add: MAIN_TS.trimEnd().split('\n').map((t, n) => [null, n + 1, t]) },
    ];
    for (const f of expected) {
      const file = page.locator(`.diff-file[data-path="${f.path}"]`);
      await file.waitFor();
      const badge = file.locator('.badge');
      if (f.badge === null) assert.equal(await badge.count(), 0, f.path);
      else assert.equal((await badge.innerText()).trim(), f.badge, f.path);
      for (const kind of ['del', 'add']) {
        const lines = await file.locator(`.diff-line.${kind}`).evaluateAll((rows) =>
          rows.map((r) => {
            const [oldNo, newNo] = [...r.querySelectorAll('.line-no')].map((c) => (c.textContent ? Number(c.textContent) : null));
            return [oldNo, newNo, r.querySelector('.line-content').textContent];
          }),
        );
        assert.deepEqual(lines, f[kind], `${f.path} ${kind}`);
      }
    }
    assert.deepEqual(errors, []);
  });
});

test('files are created, trashed and refreshed as the folder changes', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const dir = join(realpathSync(backend.root), 'notes');
    writeTree(dir, { 'todo.txt': 'milk\n' });
    const { page, errors } = await openProject(backend, openPage, dir);
    await waitForTree(page, ['todo.txt']);

    // Made on disk by someone else: the watch brings it in without a click.
    writeTree(dir, { 'later.txt': 'x\n', 'sub/deep.txt': 'y\n' });
    await waitForTree(page, ['sub', 'later.txt', 'todo.txt']);

    await row(page, join(dir, 'todo.txt')).click();
    await workspaceButton(page, '删除').click();
    await workspaceButton(page, '移到回收站').click();
    await row(page, join(dir, 'todo.txt')).waitFor({ state: 'detached' });
    assert.ok(!existsSync(join(dir, 'todo.txt')));
    assert.equal(readFileSync(join(backend.root, 'backend/data/Trash/files/todo.txt'), 'utf8'), 'milk\n');

    // With nothing selected a new folder goes to the project's top; a new file goes into the
    // folder that is selected.
    await submitName(page, '新建文件夹', 'docs');
    await row(page, join(dir, 'docs')).waitFor();
    await submitName(page, '新建文件', 'guide.md');
    await row(page, join(dir, 'docs/guide.md')).waitFor();
    assert.equal(readFileSync(join(dir, 'docs/guide.md'), 'utf8'), '');
    await waitForTree(page, ['docs', 'guide.md', 'sub', 'later.txt']);

    for (const bad of ['a/b', '..', '  ']) {
      await submitName(page, '新建文件', bad);
      await page.locator('.file-tree .error', { hasText: '名称不合法' }).waitFor();
      await workspaceButton(page, '取消').click();
    }
    await waitForTree(page, ['docs', 'guide.md', 'sub', 'later.txt']);

    // The open file removed by someone else: its preview goes with it.
    await page.locator('.preview-name', { hasText: 'guide.md' }).waitFor();
    rmSync(join(dir, 'docs/guide.md'));
    await waitForTree(page, ['docs', 'sub', 'later.txt']);
    await page.locator('.preview').waitFor({ state: 'detached' });
    await page.locator('.preview-empty').waitFor();
    assert.deepEqual(errors, []);
  });
});

test('worktrees are created, merged back and removed from their panel', { skip }, async () => {
  await withBackend(async (backend, openPage) => {
    const repo = makeRepo(backend, 'app', { 'README.md': 'app\n' });
    const container = join(dirname(repo), '.quelt-worktrees', 'app');
    const { page, errors } = await openProject(backend, openPage, repo);
    await page.getByRole('tab', { name: 'Worktree' }).click();
    const panel = page.locator('.worktree-panel');
    await panel.locator('.current-branch', { hasText: 'main' }).waitFor();
    const worktree = (branch) => panel.locator('.worktree', { has: page.locator('.worktree-branch', { hasText: branch }) });
    await worktree('main').locator('.badge', { hasText: '主工作区' }).waitFor();

    const outcome = async (kind, text) => {
      await panel.locator(kind === 'ok' ? '[role=status]' : '.error', { hasText: text }).waitFor();
    };
    const create = async (branch) => {
      await panel.getByLabel('分支名').fill(branch);
      await panel.getByRole('button', { name: '创建 worktree' }).click();
    };
    const end = async (branch, action, options = []) => {
      await worktree(branch).getByRole('button', { name: action, exact: true }).click();
      for (const option of options) await panel.getByLabel(option).check();
      await panel.getByRole('button', { name: action === '移除' ? '确认移除' : '确认合并' }).click();
    };

    await create('bad name');
    await outcome('error', '分支名包含非法字符（不可含空格、.. 或以 - 开头）');

    await create('feature/login');
    await outcome('ok', `已创建 worktree：${join(container, 'feature-login')}`);
    await worktree('feature/login').waitFor();

    // Work committed in the worktree is merged into main, then the worktree and its branch go.
    const tree = join(container, 'feature-login');
    writeTree(tree, { 'login.txt': 'login\n' });
    backend.git(tree, 'add', '-A');
    backend.git(tree, 'commit', '-qm', 'login');
    await end('feature/login', '合并并移除', ['同时删除分支']);
    await outcome('ok', '已将分支「feature/login」合并到「main」并清理 worktree（已删除分支）');
    await worktree('feature/login').waitFor({ state: 'detached' });
    assert.equal(readFileSync(join(repo, 'login.txt'), 'utf8'), 'login\n');
    assert.equal(backend.git(repo, 'branch', '--list', 'feature/login'), '');
    assert.ok(!existsSync(tree));

    // Uncommitted work refuses a plain removal; a forced one goes ahead.
    await create('wip');
    await worktree('wip').waitFor();
    writeTree(join(container, 'wip'), { 'draft.txt': 'draft\n' });
    await end('wip', '移除');
    await outcome('error', 'Worktree 内存在未提交改动；如确认丢弃，请勾选强制移除');
    assert.ok(existsSync(join(container, 'wip')));
    await panel.getByRole('button', { name: '取消' }).click();
    await end('wip', '移除', ['强制移除']);
    await outcome('ok', '已移除 worktree');
    await worktree('wip').waitFor({ state: 'detached' });
    assert.ok(!existsSync(join(container, 'wip')));
    assert.deepEqual(errors, []);
  });
});

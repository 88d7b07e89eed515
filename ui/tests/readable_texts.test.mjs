// What the pages say, walked as a new user meets it against the real backend (quelt_ui_harness):
// system and git errors wrapped in a Chinese explanation, commands shown as a shell user types
// them, the engineering panel's modes and stages explained, hashes labelled, artifacts listed by
// session title, copy and reveal confirmed, and no message left over from an earlier attempt.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openRealShell, startBackend, withBackend } from './harness.mjs';
import { writeAgyData } from './agy_data.mjs';
import { gitProject, openEngineeringPanel, openProject, sharedBrowser, skip, standinProject } from './standin_project.mjs';

const browser = sharedBrowser();
const workspaceButton = (page, name) => page.locator('.workspace').getByRole('button', { name, exact: true });

test('system and git errors carry a Chinese explanation; a cancelled pick leaves no old error', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { project } = gitProject(backend);
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.locator('.tree-row').first().waitFor();

    // The OS error in a file name that is too long.
    await workspaceButton(page, '新建文件').click();
    await page.getByLabel('名称', { exact: true }).fill('n'.repeat(300));
    await workspaceButton(page, '确定').click();
    await page
      .locator('.workspace')
      .getByRole('alert')
      .getByText('文件名过长（File name too long (os error 36)）')
      .waitFor();
    await workspaceButton(page, '取消').click();

    // git's own refusal of a base that names nothing.
    await page.getByRole('tab', { name: 'Worktree' }).click();
    const panel = page.getByRole('region', { name: 'Worktree' });
    await panel.getByLabel('分支名').fill('feature');
    await panel.getByLabel('基线').fill('nope');
    await panel.getByRole('button', { name: '创建 worktree' }).click();
    const refusal = await panel.getByRole('alert').innerText();
    assert.match(refusal, /^创建 worktree 分支失败: /);
    assert.ok(refusal.includes("git 报错（找不到这个提交、分支或标签）：fatal: not a valid object name: 'nope'"), refusal);

    // A folder that has gone, then a pick that is cancelled: the old error does not stay.
    const sidebar = page.locator('.projects');
    await backend.answerDialog('folder', join(project, 'gone'));
    await page.getByRole('button', { name: '添加项目' }).click();
    await sidebar.getByRole('alert').getByText(/^目录不存在/).waitFor();
    await backend.answerDialog('folder', null);
    await page.getByRole('button', { name: '添加项目' }).click();
    await sidebar.getByRole('alert').waitFor({ state: 'detached' });

    // The JSON reader's complaint about a server entry, with where and what in Chinese.
    await page.locator('.sidebar-page', { hasText: 'Agent 配置' }).click();
    await page.getByRole('tab', { name: 'MCP 服务器', exact: true }).click();
    const mcpEditor = page.getByRole('region', { name: 'MCP 服务器编辑' });
    await mcpEditor.getByLabel('服务器名称').fill('demo');
    await mcpEditor.getByLabel('配置（JSON）').fill('{"command": "x", args: []}');
    await mcpEditor.getByRole('button', { name: '保存服务器' }).click();
    const complaint = page.getByRole('alert').filter({ hasText: 'JSON 格式错误' });
    assert.match(
      await complaint.innerText(),
      /JSON 格式错误：第 1 行第 \d+ 列，键必须是带双引号的字符串（key must be a string at line 1 column \d+）/,
    );
    assert.deepEqual(errors, []);
  });
});

// The backend hands its environment on to the terminals: this stand-in reports through the
// installed hooks instead of echoing lines.
function withHookingStandin(work) {
  return async () => {
    const echo = process.env.QUELT_STANDIN_ECHO;
    delete process.env.QUELT_STANDIN_ECHO;
    process.env.QUELT_STANDIN_WRITE_TURN = '1';
    try {
      await work();
    } finally {
      process.env.QUELT_STANDIN_ECHO = echo;
      delete process.env.QUELT_STANDIN_WRITE_TURN;
    }
  };
}

test('the engineering panel explains its modes and stages and shows a check as a shell command', { skip }, withHookingStandin(async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { project } = gitProject(backend);
    writeFileSync(join(project, '.gitignore'), '.agents/\n');
    const { page, errors, panel } = await openEngineeringPanel(backend, openPage);
    const eng = panel.getByRole('button', { name: '开始 ENG' });
    assert.match(await eng.getAttribute('title'), /^ENG 完整工程流程：/);
    assert.match(await panel.getByRole('button', { name: '开始 LITE' }).getAttribute('title'), /^LITE 轻量流程：/);

    await eng.click();
    await panel.locator('.engineering-mode-name', { hasText: '完整工程' }).waitFor();
    const form = panel.getByRole('form', { name: '批准本批次' });
    await form.getByLabel('计划或任务说明').fill('删掉 remove_note');
    await form.getByLabel('允许路径（每行一个，目录以 / 结尾）').fill('src/');
    const command = ['grep', '-q', 'def remove_note', 'src/notes.py'];
    for (let a = 0; a < command.length; a++) {
      if (a > 0) await form.getByRole('button', { name: '添加参数' }).click();
      await form.getByLabel(`命令 1 参数 ${a + 1}`, { exact: true }).fill(command[a]);
    }
    await form.getByRole('button', { name: '批准' }).click();
    await form.waitFor({ state: 'detached' });

    writeFileSync(join(project, 'src', 'notes.py'), 'def remove_note(n):\n    pass\n');
    const verify = panel.getByRole('button', { name: 'VERIFY' });
    assert.match(await verify.getAttribute('title'), /^VERIFY 验收：/);
    await verify.click();
    const verification = panel.getByLabel('验收', { exact: true });
    await verification.and(page.locator('[data-status="passed"]')).waitFor();
    assert.equal(
      await verification.locator('pre.engineering-detail').innerText(),
      "grep -q 'def remove_note' src/notes.py → 退出码 0",
    );
    await panel.locator('.engineering-mode-name', { hasText: '验收中' }).waitFor();

    await panel.getByRole('button', { name: '委派 agy 实现…' }).click();
    const dialog = page.getByRole('dialog', { name: '委派 agy 实现' });
    assert.match(await dialog.locator('abbr', { hasText: '阶段 6' }).getAttribute('title'), /^阶段 6：实现/);
    assert.match(await dialog.locator('abbr', { hasText: '阶段 5' }).getAttribute('title'), /^阶段 5：批准/);
    assert.deepEqual(errors, []);
  });
}));

async function fillNode(form, i, folder, command) {
  const node = form.getByRole('listitem', { name: `任务 ${i + 1}` });
  await node.getByLabel('任务目标').fill(`写入 ${folder}`);
  await node.getByLabel('允许修改的路径（每行一个，项目内相对路径）').fill(`${folder}/`);
  for (let a = 0; a < command.length; a++) {
    if (a > 0) await node.getByRole('group', { name: '验收命令 1' }).getByRole('button', { name: '添加参数' }).click();
    await node.getByLabel(`命令 1 参数 ${a + 1}`, { exact: true }).fill(command[a]);
  }
  await node.getByLabel('验收标准（每行一条）').fill('文件已写入');
}

test('a group plan: the cycle error goes once the plan is fixed; flags quote the command; the base is labelled', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { head } = gitProject(backend);
    await standinProject(backend);
    const { page, errors } = await openProject(openPage);
    await page.getByRole('button', { name: '任务中心' }).click();
    await page.getByRole('tab', { name: '任务组' }).click();
    const view = page.getByRole('region', { name: '任务组' });
    await view.getByRole('button', { name: '新建任务组' }).click();
    const form = view.getByRole('form', { name: '新建任务组' });
    await form.getByLabel('任务组目标').fill('两处清理');
    await fillNode(form, 0, 'a', ['grep', '-q', 'def remove_note', 'a/notes.py']);
    await fillNode(form, 1, 'b', ['grep', '-q', 'ok', 'b/f.txt']);

    const dependsOn = (i, j) =>
      form.getByRole('listitem', { name: `任务 ${i + 1}` }).getByRole('checkbox', { name: `任务 ${j + 1}` });
    await dependsOn(0, 1).check();
    await dependsOn(1, 0).check();
    await form.getByRole('button', { name: '预览' }).click();
    await form.getByRole('alert').getByText(/存在循环依赖/).waitFor();
    // The plan is changed: the refusal no longer describes it.
    await dependsOn(1, 0).uncheck();
    await form.getByRole('alert').waitFor({ state: 'detached' });
    await dependsOn(0, 1).uncheck();

    await form.getByRole('button', { name: '预览' }).click();
    const preview = form.getByRole('region', { name: '任务组预览' });
    const flags = preview.getByRole('group', { name: '危险项（逐项确认）' });
    await flags.getByText("：grep -q 'def remove_note' a/notes.py", { exact: false }).waitFor();
    const base = preview.locator('code[data-hash="base"]');
    assert.equal(await base.innerText(), head.slice(0, 12));
    assert.equal(await base.getAttribute('title'), `基线提交：任务开始时项目所在的提交，改动都以它为起点比较（${head}）`);
    assert.deepEqual(errors, []);
  });
});

test('artifacts are listed by session title; copying and revealing say what they did', { skip }, async () => {
  let project;
  let brain;
  const backend = await startBackend({
    prepare: async (root, home) => {
      project = join(realpathSync(root), 'proj');
      mkdirSync(project, { recursive: true });
      const data = writeAgyData(home, project, [{ id: 'conv-7f3a9c1e', title: '整理登录流程', lines: [] }]);
      brain = join(data, 'brain', 'conv-7f3a9c1e');
      writeFileSync(join(brain, 'plan.md'), '# Plan\n');
    },
  });
  let page;
  try {
    await backend.invoke('add_project', { path: project });
    const opened = await openRealShell(browser(), backend);
    page = opened.page;
    page.setDefaultTimeout(15000);
    await page.getByRole('button', { name: '产物中心' }).click();
    const row = page.getByRole('list', { name: '产物列表' }).locator('.artifact-row', { hasText: 'plan.md' });
    await row.locator('.artifact-meta', { hasText: '整理登录流程' }).waitFor();
    assert.ok(!(await row.locator('.artifact-meta').innerText()).includes('conv-7f3a9c1e'));

    await row.locator('.artifact-open').click();
    const detail = page.getByRole('region', { name: '产物内容' });
    const plan = join(brain, 'plan.md');
    await detail.getByRole('button', { name: '复制路径' }).click();
    await detail.getByRole('status').getByText(`已复制路径：${plan}`).waitFor();
    await detail.getByRole('button', { name: '在文件管理器中显示' }).click();
    await detail.getByRole('status').getByText(`已在文件管理器中显示：${plan}`).waitFor();
    assert.deepEqual(opened.errors, []);
  } finally {
    await page?.close();
    await backend.close();
  }
});

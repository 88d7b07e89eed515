// Engineering mode of an agy tab against the real backend (quelt_ui_harness): the panel begins a
// batch, approves a folder scope with one acceptance command, shows the gate's denial of a write
// outside it, enters VERIFY and resumes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { withBackend } from './harness.mjs';
import { openEngineeringPanel, sharedBrowser, skip, waitForScreen } from './standin_project.mjs';

// The backend hands its environment on to the terminals: the stand-in runs its scripted write
// turn through the installed hook entries.
process.env.QUELT_STANDIN_WRITE_TURN = '1';
process.env.QUELT_STANDIN_CONVERSATION = 'conv-engineering';
delete process.env.QUELT_STANDIN_ECHO;

const browser = sharedBrowser();

async function typeLine(page, line) {
  await page.locator('.terminal-view:visible .xterm').click();
  await page.keyboard.type(line);
  await page.keyboard.press('Enter');
}

test('a batch is begun, approved, gated, verified and resumed from the panel', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const project = join(realpathSync(backend.root), 'proj');
    const { page, errors, panel } = await openEngineeringPanel(backend, openPage);

    const mode = panel.locator('.engineering-mode');
    assert.equal(await mode.innerText(), '未开启');

    await panel.getByRole('button', { name: '开始 ENG' }).click();
    await mode.and(page.locator('[data-mode="ENG"]')).waitFor();
    const form = panel.getByRole('form', { name: '批准本批次' });
    const plan = form.getByLabel('计划或任务说明');
    await plan.and(page.locator(':focus')).waitFor();
    await page.keyboard.type('在 src 里加一个文件');
    await form.getByLabel('允许路径（每行一个，目录以 / 结尾）').fill('src/');
    await form.getByLabel('命令 1 参数 1', { exact: true }).fill('test');
    await form.getByRole('button', { name: '添加参数' }).click();
    await form.getByLabel('命令 1 参数 2', { exact: true }).fill('-d');
    await form.getByRole('button', { name: '添加参数' }).click();
    await form.getByLabel('命令 1 参数 3', { exact: true }).fill('src');
    await form.getByRole('button', { name: '批准' }).click();
    await panel.getByRole('list', { name: '批准范围' }).getByText('src/').waitFor();
    await form.waitFor({ state: 'detached' });
    assert.equal(await panel.locator('.engineering-notice').innerText(), '本批次已批准，可以实施');

    await typeLine(page, 'write write_file c1 src/inside.txt');
    await waitForScreen(page, 'wrote:src/inside.txt');
    await panel.getByText('受支持的写入已通过工程范围检查').waitFor();
    assert.ok(existsSync(join(project, 'src', 'inside.txt')));

    await typeLine(page, 'write write_file c2 outside.txt');
    await waitForScreen(page, '"deny"');
    const denial = panel.locator('.engineering-notice[data-denied="true"]');
    await denial.waitFor();
    assert.equal(await denial.innerText(), '写入被拒：目标文件超出已批准范围');
    assert.equal(existsSync(join(project, 'outside.txt')), false, 'the stand-in writes only when allowed');

    await panel.getByRole('button', { name: 'VERIFY' }).click();
    await mode.and(page.locator('[data-mode="VERIFY"]')).waitFor();
    assert.equal(await mode.innerText(), 'VERIFY');
    // The project is no git repository: the version proof refuses and the check fails.
    await panel.locator('dd[data-status="failed"]').waitFor();

    await panel.getByRole('button', { name: '恢复实施' }).click();
    await mode.and(page.locator('[data-mode="ENG"]')).waitFor();
    await panel.getByText('已恢复本批次实施，收尾前须重跑 VERIFY').waitFor();
    assert.deepEqual(errors, []);
  });
});

test('a refusal shows the command\'s text, and one waiting on a write says what releases it', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const { page, panel } = await openEngineeringPanel(backend, openPage);
    await panel.getByRole('button', { name: '开始 LITE' }).click();
    const form = panel.getByRole('form', { name: '批准本批次' });
    await form.getByRole('button', { name: '批准' }).click();
    await panel.getByRole('alert').getByText('请填写计划或任务说明、允许路径及有效的验收命令参数数组').waitFor();

    await form.getByLabel('计划或任务说明').fill('p');
    await form.getByLabel('允许路径（每行一个，目录以 / 结尾）').fill('src/');
    await form.getByLabel('命令 1 参数 1', { exact: true }).fill('true');
    await form.getByRole('button', { name: '批准' }).click();
    await form.waitFor({ state: 'detached' });
    // A write the gate allowed whose PostToolUse has not come yet holds VERIFY back.
    await typeLine(page, 'hold write_file c9 src/slow.txt');
    await waitForScreen(page, 'decision:{"decision":"allow"}');
    await panel.getByRole('button', { name: 'VERIFY' }).click();
    const refusal = panel.getByRole('alert');
    await refusal.getByText('请等待当前写入或检查结束').waitFor();
    await refusal.getByText('agy 下一次空闲停止').waitFor();
    // agy's idle stop releases it.
    await typeLine(page, 'stop - true - -');
    await waitForScreen(page, 'decision:{"decision":"stop"}');
    await panel.getByRole('button', { name: 'VERIFY' }).click();
    await panel.locator('.engineering-mode[data-mode="VERIFY"]').waitFor();
  });
});

function gitProject(backend) {
  const project = join(realpathSync(backend.root), 'proj');
  mkdirSync(join(project, 'src'), { recursive: true });
  const git = (...args) =>
    execFileSync('git', ['-c', 'user.name=T', '-c', 'user.email=t@example.invalid', '-C', project, ...args]);
  git('init', '-q');
  writeFileSync(join(project, 'a.txt'), 'one\n');
  writeFileSync(join(project, '.gitignore'), '.agents/\n');
  git('add', '.');
  git('commit', '-q', '-m', 'start');
  return project;
}

test('verification, re-proof, review and the stage-7 draft in a git project; a delegation draft', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    const project = gitProject(backend);
    const { page, errors, panel } = await openEngineeringPanel(backend, openPage);

    await panel.getByRole('button', { name: '开始 ENG' }).click();
    const form = panel.getByRole('form', { name: '批准本批次' });
    await form.getByLabel('计划或任务说明').fill('补上 src/ok.txt');
    await form.getByLabel('允许路径（每行一个，目录以 / 结尾）').fill('src/');
    await form.getByLabel('命令 1 参数 1', { exact: true }).fill('cat');
    await form.getByRole('button', { name: '添加参数' }).click();
    await form.getByLabel('命令 1 参数 2', { exact: true }).fill('src/ok.txt');
    await form.getByRole('button', { name: '批准' }).click();
    await form.waitFor({ state: 'detached' });

    const verification = panel.getByLabel('验收', { exact: true });
    const review = panel.getByLabel('评审', { exact: true });
    const reviewButton = panel.getByRole('button', { name: '独立评审' });
    assert.equal(await reviewButton.isDisabled(), true, 'no review before a passed verification');
    await panel.getByRole('button', { name: 'VERIFY' }).click();
    await verification.and(page.locator('[data-status="failed"]')).waitFor();
    const failure = await verification.locator('pre.engineering-detail').innerText();
    assert.match(failure, /^cat src\/ok.txt → 退出码 1\n.*No such file or directory/s);

    writeFileSync(join(project, 'src', 'ok.txt'), 'fixed\n');
    await panel.getByRole('button', { name: 'VERIFY' }).click();
    await verification.and(page.locator('[data-status="passed"]')).waitFor();
    assert.equal(await verification.locator('.engineering-status').innerText(), '通过');

    // An edit after the pass: the re-proof turns the result stale within seconds.
    writeFileSync(join(project, 'a.txt'), 'edited\n');
    await verification.and(page.locator('[data-status="stale"]')).waitFor({ timeout: 10000 });
    assert.equal(await panel.getByRole('button', { name: '填入阶段 7 草稿' }).count(), 0);

    await panel.getByRole('button', { name: 'VERIFY' }).click();
    await verification.and(page.locator('[data-status="passed"]')).waitFor();
    await reviewButton.click();
    await review.and(page.locator('[data-status="completed"]')).waitFor();
    await review.getByRole('list', { name: '评审发现' }).getByText('建议：可再补一条测试').waitFor();

    await panel.getByRole('button', { name: '填入阶段 7 草稿' }).click();
    const draft = page.getByLabel('草稿', { exact: true });
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === '草稿');
    const filled = await draft.inputValue();
    const [line, ...json] = filled.split('\n');
    assert.equal(line, '继续 /coding 阶段 7 压实。以下是当前 Worktree 的原生验收和独立评审交付，请核对后继续。');
    const report = JSON.parse(json.join('\n'));
    assert.deepEqual(Object.keys(report), [
      'approvalMode', 'approved', 'batchId', 'blocking', 'conversation', 'review', 'revision', 'root', 'verification',
    ]);
    assert.equal(report.blocking, 0);
    assert.equal(report.verification.revision, report.revision);
    assert.ok(json[0] === '{' && json[1].startsWith('  "approvalMode"'), 'indented by two spaces');

    // A delegation draft joins the draft after a blank line and leaves it again when withdrawn.
    await panel.getByRole('button', { name: '委派 agy 实现…' }).click();
    const dialog = page.getByRole('dialog', { name: '委派 agy 实现' });
    const book = dialog.getByLabel('已批准任务书（含允许改动的路径）');
    await book.and(page.locator(':focus')).waitFor();
    await page.keyboard.type('在 src/ 下补一个说明文件');
    await dialog.getByLabel('验收口径（命令与预期结果）').fill('cat src/ok.txt 输出 fixed');
    await dialog.getByRole('button', { name: '生成草稿' }).click();
    await dialog.getByRole('alert').getByText('请先确认本次实现者和阶段 5 已批准任务').waitFor();
    await dialog.getByLabel('我确认由 agy 实现，且阶段 5 已批准此任务').check();
    await dialog.getByRole('button', { name: '生成草稿' }).click();
    await dialog.waitFor({ state: 'detached' });
    const withDelegation = await draft.inputValue();
    assert.ok(withDelegation.startsWith(filled + '\n\n继续 /coding 阶段 6'), withDelegation.slice(0, 200));
    assert.ok(withDelegation.includes('\n\n已批准任务书\n在 src/ 下补一个说明文件\n\n验收口径\ncat src/ok.txt 输出 fixed'));
    await panel.getByRole('button', { name: '撤回 agy 草稿' }).click();
    await panel.getByRole('button', { name: '委派 agy 实现…' }).waitFor();
    assert.equal(await draft.inputValue(), filled);

    await panel.getByRole('button', { name: '注册工程 MCP' }).click();
    await panel.getByText('已写入项目 MCP 配置（.agents/mcp_config.json）').waitFor();
    assert.ok(existsSync(join(project, '.agents', 'mcp_config.json')));
    assert.deepEqual(errors, []);
  });
});

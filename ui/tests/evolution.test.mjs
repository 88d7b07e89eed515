// The evolution page against the real backend: a hand-written rules file shows as its baseline
// version; repeated rejections give an L1 proposal that is applied as a new version; a candidate
// evaluated by the built-in evaluator is promoted; and the file is rolled back to its baseline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { checkA11yThemes, withBackend } from './harness.mjs';
import { openProject, sharedBrowser, skip, standinProject } from './standin_project.mjs';

const browser = sharedBrowser();
const RULES = '.quelt/rules/rsi-learned.md';
const HAND_WRITTEN = '# 手写规则\n- 先读需求\n';

function findFile(dir, name) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isFile() && entry.name === name) return path;
    if (entry.isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

// Rejected episodes written beside the evolution store, as the review inbox would leave them.
function seedRejections(dataDir, project, ids, reason) {
  const key = createHash('sha256').update(realpathSync(project)).digest('hex');
  const rows = ids
    .map((id, i) => `('${key}','${id}','delivery','t-${id}',NULL,'ready','','rejected','${reason}',${1000 + i})`)
    .join(',');
  const sql = `CREATE TABLE IF NOT EXISTS episodes(project_key TEXT NOT NULL, id TEXT NOT NULL, source TEXT NOT NULL,
    task_id TEXT, session_id TEXT, stage TEXT NOT NULL, feedback TEXT NOT NULL,
    human_verdict TEXT CHECK(human_verdict IN ('approved','rejected')), reason TEXT,
    created_at INTEGER NOT NULL DEFAULT (unixepoch()), decided_at INTEGER, PRIMARY KEY(project_key, id));
    INSERT INTO episodes(project_key,id,source,task_id,session_id,stage,feedback,human_verdict,reason,created_at) VALUES ${rows};`;
  execFileSync('sqlite3', [join(dataDir, 'review.sqlite'), sql]);
}

test('a rules file evolves through L1, an L2 promotion and a rollback to its baseline', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    await standinProject(backend);
    const project = join(realpathSync(backend.root), 'proj');
    mkdirSync(join(project, '.quelt', 'rules'), { recursive: true });
    writeFileSync(join(project, RULES), HAND_WRITTEN);

    const { page, errors } = await openProject(openPage);
    await page.locator('.sidebar').getByRole('button', { name: '进化' }).click();
    const evolution = page.locator('.evolution-page');
    await evolution.getByRole('heading', { name: '进化' }).waitFor();
    // What the page is for and where to start, in one sentence.
    assert.match(await evolution.locator('.evolution-intro').innerText(), /^这里把审核收件箱中反复出现的退回意见沉淀为项目规则.*先在审核收件箱退回几张卡片并写明意见，再点「运行 L1 聚类分析」。$/);
    const versions = evolution.getByRole('list', { name: '版本' });
    const baseline = versions.locator('.evolution-item', { hasText: '自动基线快照' });
    await baseline.waitFor();
    assert.match(await baseline.innerText(), /rsi-learned\.md[\s\S]*自动快照/);
    await evolution.locator('[data-metric="pass-rate"]', { hasText: '暂无数据' }).waitFor();
    await checkA11yThemes(page, '进化 on a first visit');

    const dataDir = join(findFile(backend.root, 'evolution.sqlite'), '..');
    seedRejections(dataDir, project, ['e1', 'e2'], '漏掉了边界检查');

    await evolution.getByRole('button', { name: '运行 L1 聚类分析' }).click();
    await evolution.getByText('已生成 1 条新的进化候选，请审阅 Diff 后决定是否生效。').waitFor();
    const proposal = evolution.getByRole('list', { name: '进化候选' }).locator('.evolution-item');
    await proposal.getByRole('heading', { name: '沉淀项目规范：漏掉了边界检查' }).waitFor();
    assert.match(await proposal.innerText(), /证据：e2, e1/);
    assert.match(await proposal.locator('.evolution-diff').innerText(), /\+## 规避项：漏掉了边界检查/);
    await evolution.locator('[data-metric="pass-rate"]', { hasText: '0.0%' }).waitFor();
    await checkA11yThemes(page, '进化 with a proposal');
    await proposal.getByRole('button', { name: '批准并生效' }).click();
    await versions.locator('.evolution-item', { hasText: 'L1 生效' }).waitFor();
    await proposal.locator('.evolution-status', { hasText: '已生效' }).waitFor();
    assert.match(readFileSync(join(project, RULES), 'utf8'), /^# 手写规则\n- 先读需求\n## 规避项：漏掉了边界检查\n/);

    const l2 = evolution.getByRole('region', { name: 'L2 对比评测' });
    assert.equal(await l2.getByLabel('目标资产').inputValue(), RULES);
    assert.equal(await l2.getByLabel('评估预算').inputValue(), '16');
    await l2.getByLabel('候选内容').fill('# 规则\n- 限定改动范围，补真实测试，查边界条件，附证据\n');
    await l2.getByRole('button', { name: '开始 L2 评测' }).click();
    const result = l2.getByLabel('评测结果');
    await result.waitFor();
    assert.match(await result.innerText(), /引擎 core-deterministic-eval · 评估 8\/16/);
    await result.getByText('通过全部晋级门槛：红线 100% 合规、无回归回退、得分提升 +25.0%（预算 8/16）。').waitFor();
    await checkA11yThemes(page, '进化 with an evaluation result');
    // A budget out of range is refused by the page, and the result of the last one goes with it.
    await l2.getByLabel('评估预算').fill('61');
    await l2.getByRole('button', { name: '开始 L2 评测' }).click();
    await l2.getByRole('alert').getByText('评估预算须为 1 到 60 之间的整数').waitFor();
    assert.equal(await result.count(), 0);
    await l2.getByLabel('评估预算').fill('16');
    await l2.getByRole('button', { name: '开始 L2 评测' }).click();
    await result.waitFor();
    await result.getByRole('button', { name: '晋级为新版本' }).click();
    await l2.getByText(/^已晋级为新版本 /).waitFor();
    await versions.locator('.evolution-item', { hasText: 'L2 晋级' }).waitFor();
    assert.equal(readFileSync(join(project, RULES), 'utf8'), '# 规则\n- 限定改动范围，补真实测试，查边界条件，附证据\n');

    await baseline.getByRole('button', { name: '回滚到此版本…' }).click();
    const confirm = baseline.getByRole('button', { name: '确认回滚' });
    await confirm.and(page.locator(':focus')).waitFor();
    await checkA11yThemes(page, '进化 asking before a rollback');
    // Escape cancels the rollback; asked again, it is confirmed.
    await page.keyboard.press('Escape');
    await confirm.waitFor({ state: 'detached' });
    await baseline.getByRole('button', { name: '回滚到此版本…' }).click();
    await confirm.and(page.locator(':focus')).waitFor();
    await confirm.click();
    await versions.locator('.evolution-item', { hasText: '一键回滚至 ' }).first().waitFor();
    assert.equal(readFileSync(join(project, RULES), 'utf8'), HAND_WRITTEN);
    assert.deepEqual(errors, []);
  });
});

test('a refused evaluation shows its reason in Chinese and keeps the form', { skip }, async () => {
  await withBackend(browser(), async (backend, openPage) => {
    await standinProject(backend);
    const { page } = await openProject(openPage);
    await page.locator('.sidebar').getByRole('button', { name: '进化' }).click();
    const l2 = page.locator('.evolution-page').getByRole('region', { name: 'L2 对比评测' });
    await l2.getByLabel('目标资产').fill('docs/x.md');
    await l2.getByLabel('候选内容').fill('候选');
    await l2.getByRole('button', { name: '开始 L2 评测' }).click();
    await l2.getByRole('alert').getByText('红线拦截：资产路径不在受控进化目录内（docs/x.md）。').waitFor();
    await checkA11yThemes(page, '进化 with a refused evaluation');
    assert.equal(await l2.getByLabel('候选内容').inputValue(), '候选');
    await l2.getByLabel('目标资产').fill(RULES);
    // Out of range, said in Chinese by the page rather than by the browser.
    for (const value of ['61', '0', '2.5', '']) {
      await l2.getByLabel('评估预算').fill(value);
      await l2.getByRole('button', { name: '开始 L2 评测' }).click();
      await l2.getByRole('alert').getByText('评估预算须为 1 到 60 之间的整数').waitFor();
    }
    await l2.getByLabel('评估预算').fill('7');
    await l2.getByRole('button', { name: '开始 L2 评测' }).click();
    await l2.getByRole('alert').getByText('当前样例数（4 条，新旧双测需 8 次评估）超出预算上限 7，请缩减样例或提高预算。').waitFor();
  });
});

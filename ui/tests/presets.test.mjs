// The 专家, 子代理 and 插件 tabs of the Agent 配置 page against the real backend: an expert with a
// skill and an MCP server validated, saved and started as an agy terminal whose recorded
// arguments carry its preamble; a sub-agent created, its model changed, deleted; a plug-in
// installed and listed with its components.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { withBackend } from './harness.mjs';
import { sharedBrowser, skip, standinProject } from './standin_project.mjs';

const browser = sharedBrowser();

// The backend hands its environment on to agy: the stand-in records its arguments there and keeps
// its installed plug-ins in a file of the test's own.
const scratch = mkdtempSync(join(tmpdir(), 'quelt-presets-'));
const record = join(scratch, 'agy');
process.env.QUELT_STANDIN_RECORD = record;
process.env.QUELT_STANDIN_PLUGIN_STATE = join(scratch, 'plugins');

const recordedArgs = () => {
  try {
    return readFileSync(`${record}.argv`, 'utf8').split('\0').slice(1, -1);
  } catch {
    return null;
  }
};

async function until(check, what) {
  for (let i = 0; i < 100; i++) {
    const value = check();
    if (value) return value;
    await new Promise((ok) => setTimeout(ok, 100));
  }
  throw new Error(`never happened: ${what}`);
}

test('experts, sub-agents and plug-ins are kept from their tabs', { skip }, async () => {
  try {
    await withBackend(browser(), async (backend, openPage) => {
      await standinProject(backend);
      const project = join(realpathSync(backend.root), 'proj');
      mkdirSync(join(project, '.agents', 'skills', 'review'), { recursive: true });
      writeFileSync(join(project, '.agents', 'skills', 'review', 'SKILL.md'), '---\nname: review\ndescription: 审阅\n---\n\n步骤\n');
      writeFileSync(join(project, '.agents', 'mcp_config.json'), '{"mcpServers": {"docs": {"command": "docs-server"}}}');

      const { page, errors } = await openPage();
      await page.locator('.project', { hasText: 'proj' }).click();
      await page.locator('.sidebar-page', { hasText: 'Agent 配置' }).click();
      const tab = (name) => page.getByRole('tab', { name, exact: true }).click();

      // An expert: typed, checked against the disk, saved, started as a terminal.
      await tab('专家');
      const editor = page.getByRole('region', { name: '专家编辑' });
      const name = editor.getByLabel('名称');
      await name.waitFor();
      assert.equal(await name.evaluate((el) => el === document.activeElement), true, 'typing starts in the name');
      await name.fill('审查员');
      await editor.getByLabel('角色提示').fill('检查改动');
      await editor.getByLabel('输出格式').fill('问题列表');
      await editor.getByRole('checkbox', { name: 'Skill review' }).check();
      await editor.getByRole('checkbox', { name: 'MCP 服务器 docs' }).check();
      await editor.getByRole('button', { name: '校验' }).click();
      await editor.getByText(`校验通过，工作目录：${project}`).waitFor();
      await editor.getByRole('button', { name: '保存专家' }).click();
      await editor.getByText('已保存专家「审查员」').waitFor();
      const stored = JSON.parse(readFileSync(join(backend.root, 'backend', 'data', 'quelt', 'experts.json'), 'utf8'));
      const [expert] = stored[project];
      assert.equal(expert.workingDir, '.');
      assert.deepEqual([expert.skills, expert.mcp], [['review'], ['docs']]);

      // A stale revision asks for a reload instead of overwriting.
      await backend.invoke('experts_save', { projectPath: project, preset: { ...expert, prompt: '别处的修改' } });
      await editor.getByRole('button', { name: '保存专家' }).click();
      await editor.getByRole('alert').getByText('专家已变更，请重新加载').waitFor();
      await page.getByRole('alertdialog', { name: '专家已变更' }).getByRole('button', { name: '重新加载' }).click();
      await page.waitForFunction(() => document.querySelector('[aria-label="专家编辑"] textarea')?.value === '别处的修改');

      const list = page.getByRole('region', { name: '专家列表' });
      await list.getByRole('button', { name: '以专家 审查员 启动终端' }).click();
      // The tab goes by the expert's name.
      await page.locator('.terminal-tabs').getByRole('tab', { name: '专家 · 审查员' }).waitFor();
      const current = JSON.parse(readFileSync(join(backend.root, 'backend', 'data', 'quelt', 'experts.json'), 'utf8'))[project][0];
      const args = await until(() => {
        const a = recordedArgs();
        return a && a.includes('--prompt-interactive') ? a : null;
      }, 'agy started as the expert');
      assert.equal(args[args.indexOf('--prompt-interactive') + 1], '专家角色：审查员\n别处的修改\n请加载技能：review\n请使用 MCP 服务：docs\n输出格式：问题列表');
      assert.ok(current.revision, 'the started revision is the stored one');

      // A sub-agent of the project: created, its model changed in place, deleted.
      await page.locator('.sidebar-page', { hasText: 'Agent 配置' }).click();
      await tab('子代理');
      const agents = page.getByRole('region', { name: '子代理' });
      await agents.locator('[data-name="research"]').waitFor();
      const agentEditor = page.getByRole('region', { name: '子代理编辑' });
      await agentEditor.getByLabel('名称（小写字母、数字、连字符）').fill('code-reviewer');
      await agentEditor.getByLabel('描述').fill('审查代码: 只读');
      await agentEditor.getByRole('checkbox', { name: '工具 read_file' }).check();
      await agentEditor.getByRole('button', { name: '保存子代理' }).click();
      const file = join(project, '.agents', 'agents', 'code-reviewer.md');
      await agentEditor.getByText(`已保存：${file}`).waitFor();
      assert.match(readFileSync(file, 'utf8'), /^---\nname: code-reviewer\ndescription: "审查代码: 只读"\ntools: \[read_file\]\n---\n/);
      const row = agents.locator('[data-name="code-reviewer"]');
      await row.getByLabel('子代理 code-reviewer 模型', { exact: true }).fill('flash');
      await row.getByRole('button', { name: '更改模型' }).click();
      await page.getByText('已将「code-reviewer」的模型改为 flash').waitFor();
      assert.match(readFileSync(file, 'utf8'), /\nmodel: flash\n---\n/);
      await agents.locator('[data-name="code-reviewer"]').getByRole('button', { name: '删除' }).click();
      await page.getByText('已删除子代理「code-reviewer」').waitFor();
      assert.equal(existsSync(file), false);

      // Plug-ins: none, one installed, listed with what it brings.
      await tab('插件');
      const installed = page.getByRole('region', { name: '已安装插件' });
      await installed.getByText('还没有安装插件。').waitFor();
      await page.getByLabel('插件标识或路径').fill('  demo-plugin ');
      await page.getByRole('button', { name: '安装插件' }).click();
      await installed.locator('[data-name="demo-plugin"]').getByText('Skills：demo-plugin-skill').waitFor();
      assert.deepEqual(recordedArgs(), ['plugin', 'list', '--json']);
      await page.getByLabel('插件标识或路径').fill('a|b');
      await page.getByRole('button', { name: '安装插件' }).click();
      await page.getByRole('alert').getByText('插件标识或路径包含不安全的 shell 元字符').waitFor();
      assert.equal(readFileSync(process.env.QUELT_STANDIN_PLUGIN_STATE, 'utf8'), 'demo-plugin\n');
      assert.deepEqual(errors, []);
    });
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
});

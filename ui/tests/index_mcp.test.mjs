// The `quelt-index` server as an agent CLI meets it: `quelt --mcp-index` over standard input and
// output, driven by the MCP SDK's own client, whose schema checks every reply must pass, on a
// small project indexed first with `quelt --index-scan`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync, realpathSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { harnessBinary, startBackend } from './harness.mjs';
import { fileURLToPath } from 'node:url';

// Built beside the backend harness.
const quelt = process.env.QUELT_BIN || (harnessBinary ? join(dirname(harnessBinary), 'quelt') : '');

const files = {
  'src/shape.ts':
    'export class Shape {\n  area(): number { return 0; }\n}\nexport function makeShape(): Shape {\n  return new Shape();\n}\n',
  'src/circle.ts':
    "import { Shape, makeShape } from './shape';\n// TODO round things\nexport class Circle extends Shape {}\n" +
    'export function build() {\n  return makeShape();\n}\n',
  'README.md': '# Shapes\n\nSee `src/shape.ts`.\n',
};

// HOME and the XDG folders of a fresh temporary folder, the only ones the server's data goes to.
function folders(root) {
  return {
    HOME: join(root, 'home'),
    XDG_CONFIG_HOME: join(root, 'home', '.config'),
    XDG_DATA_HOME: join(root, 'home', '.local', 'share'),
    XDG_CACHE_HOME: join(root, 'home', '.cache'),
    XDG_STATE_HOME: join(root, 'home', '.local', 'state'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
  };
}

const calls = [
  ['search_symbols', { query: 'shape' }],
  ['goto_definition', { name: 'makeShape' }],
  ['file_outline', { path: './src/shape.ts' }],
  ['find_references', { name: 'makeShape', limit: 10 }],
  ['module_graph', {}],
  ['search_text', { query: 'round things' }],
  ['index_status', {}],
  ['call_hierarchy', { name: 'build' }],
  ['type_hierarchy', { name: 'Shape' }],
  ['who_imports', { path: 'src/shape.ts' }],
  ['get_symbol_source', { name: 'makeShape', path: 'shape.ts' }],
  ['engineering_history', { query: 'shape' }],
  ['engineering_candidate_lessons', { query: 'shape' }],
  ['engineering_check_markdown', { path: 'README.md' }],
  ['delivery_propose', { goal: '圆形面积', scope: ['src/'], commands: [['npm', 'test']], acceptance: ['面积为 πr²'] }],
  ['delivery_status', {}],
  ['delivery_cancel', { taskId: 'task-1' }],
];

test('the SDK client talks to quelt --mcp-index: initialize, the catalogue and every tool', async () => {
  assert.ok(quelt, 'QUELT_UI_HARNESS or QUELT_BIN must name the build');
  const root = await mkdtemp(join(tmpdir(), 'quelt-index-mcp-'));
  const project = join(root, 'project');
  const env = folders(root);
  for (const dir of Object.values(env)) await mkdir(dir, { recursive: true, mode: 0o700 });
  for (const [rel, text] of Object.entries(files)) {
    await mkdir(dirname(join(project, rel)), { recursive: true });
    await writeFile(join(project, rel), text);
  }
  const client = new Client({ name: 'quelt-ui-tests', version: '1.0.0' });
  try {
    await promisify(execFile)(quelt, ['--index-scan', '--project', project], { env: { ...env, PATH: process.env.PATH } });

    const transport = new StdioClientTransport({
      command: quelt,
      args: ['--mcp-index', '--project', project],
      env,
      stderr: 'inherit',
    });
    await client.connect(transport);
    assert.equal(client.getServerVersion().name, 'quelt-index');
    assert.match(client.getInstructions(), /search_symbols/);
    assert.ok(client.getServerCapabilities().tools);
    await client.ping();

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), calls.map(([name]) => name));

    const replies = {};
    for (const [name, args] of calls) {
      try {
        const result = await client.callTool({ name, arguments: args });
        assert.equal(result.content.length, 1, name);
        assert.equal(result.content[0].type, 'text', name);
        replies[name] = result;
      } catch (error) {
        // The engineering tools may refuse their arguments as a protocol error.
        assert.ok(error instanceof McpError && name.startsWith('engineering_'), `${name}: ${error}`);
        assert.equal(error.code, -32602, name);
      }
    }
    const value = (name) => {
      assert.equal(replies[name].isError, false, `${name}: ${replies[name].content[0].text}`);
      return JSON.parse(replies[name].content[0].text);
    };
    assert.deepEqual(value('search_symbols').map((h) => h.name), ['Shape', 'makeShape']);
    assert.deepEqual(value('goto_definition').map((h) => [h.file, h.line]), [['src/shape.ts', 4]]);
    assert.ok(value('file_outline').some((h) => h.name === 'area'));
    assert.deepEqual(value('find_references').map((h) => [h.file, h.confidence]), [['src/circle.ts', 'high']]);
    assert.ok(value('module_graph').some((g) => g.file === 'src/circle.ts'));
    assert.deepEqual(value('search_text').map((h) => h.line), [2]);
    assert.equal(value('index_status').files, 2);
    assert.ok(value('call_hierarchy').callees.some((c) => c.name === 'makeShape'));
    assert.deepEqual(value('type_hierarchy').subtypes.map((e) => e.child), ['Circle']);
    assert.deepEqual(value('who_imports').map((h) => h.file), ['src/circle.ts']);
    assert.match(value('get_symbol_source')[0].source, /^export function makeShape/);
    // Outside a QUELT terminal the delivery tools say so, as tool errors.
    for (const name of ['delivery_propose', 'delivery_status', 'delivery_cancel']) {
      assert.equal(replies[name].isError, true, name);
      assert.match(replies[name].content[0].text, /QUELT/, name);
    }

    // An unknown tool is a tool error too, and the server goes on answering.
    const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} });
    assert.equal(unknown.isError, true);
    await client.ping();
  } finally {
    await client.close();
    await rm(root, { recursive: true, force: true });
  }
});

const STANDIN_AGY = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'fixtures', 'bin', 'agy');

async function until(what, check, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 100));
  }
}

test('in pool mode the SDK client is served by the application, which follows the index through off and on', {
  skip: harnessBinary ? false : 'QUELT_UI_HARNESS is not set (CTest sets it)',
}, async () => {
  // The terminal's stand-in agy records the environment it was given, as an agent CLI gets it.
  let record;
  const backend = await startBackend({
    prepare: (root) => {
      record = join(root, 'agy-run');
      process.env.QUELT_STANDIN_RECORD = record;
    },
  });
  delete process.env.QUELT_STANDIN_RECORD;
  const client = new Client({ name: 'quelt-ui-tests', version: '1.0.0' });
  try {
    const project = join(realpathSync(backend.root), 'project');
    for (const [rel, text] of Object.entries(files)) {
      await mkdir(dirname(join(project, rel)), { recursive: true });
      await writeFile(join(project, rel), text);
    }
    const settings = async (change) => {
      const config = await backend.invoke('get_config');
      await backend.invoke('update_settings', { settings: { ...config.settings, ...change } });
    };
    await settings({ indexEnabled: true, agyPath: STANDIN_AGY });
    await backend.invoke('add_project', { path: project });
    const status = () => backend.invoke('index_status', { projectPath: project });
    await until('the first scan', async () => (await status()).files === 2);

    await backend.invoke('pty_spawn', {
      tabId: 'tab-1', cwd: project, args: [], cols: 80, rows: 24, colorScheme: 'dark', engine: 'agy', projectPath: project,
    });
    await until('the agent environment', () => existsSync(`${record}.env`));
    const agentEnv = Object.fromEntries(
      (await readFile(`${record}.env`, 'utf8'))
        .split('\0')
        .filter(Boolean)
        .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
    );
    assert.match(agentEnv.QUELT_HOOK_PORT, /^[1-9][0-9]*$/);
    assert.match(agentEnv.QUELT_MCP_POOL_TOKEN, /^[0-9a-f-]{36}$/);

    // The server's own data folders hold no index: every answer with content came from the pool.
    const own = await mkdtemp(join(tmpdir(), 'quelt-index-pool-'));
    const env = folders(own);
    for (const dir of Object.values(env)) await mkdir(dir, { recursive: true, mode: 0o700 });
    const transport = new StdioClientTransport({
      command: quelt,
      args: ['--mcp-index', '--project', project],
      env: { ...env, QUELT_HOOK_PORT: agentEnv.QUELT_HOOK_PORT, QUELT_MCP_POOL_TOKEN: agentEnv.QUELT_MCP_POOL_TOKEN },
      stderr: 'inherit',
    });
    await client.connect(transport);
    const names = async (query) => {
      const result = await client.callTool({ name: 'search_symbols', arguments: { query } });
      assert.equal(result.isError, false, result.content[0].text);
      return JSON.parse(result.content[0].text).map((h) => h.name);
    };
    assert.deepEqual(await names('shape'), ['Shape', 'makeShape']);
    assert.deepEqual(await names('Shape'), ['Shape', 'makeShape']);
    const stats = await backend.invoke('mcp_pool_stats');
    assert.equal(stats.activeProjects, 1);
    assert.equal(stats.totalOpens, 1);
    assert.ok(stats.reuseHits >= 1, JSON.stringify(stats));
    assert.equal(stats.reuseHits, stats.totalRequests - 1);

    // Off deletes the index and drops it from the pool; on builds a new one, which is served.
    await settings({ indexEnabled: false });
    await until('the index deleted', async () => (await status()).updatedAt === 0);
    assert.equal((await backend.invoke('mcp_pool_stats')).activeProjects, 0);
    await writeFile(join(project, 'src/triangle.ts'), 'export class Triangle {}\n');
    await settings({ indexEnabled: true });
    await until('the new index', async () => (await status()).files === 3);
    assert.deepEqual(await names('Triangle'), ['Triangle']);
    assert.equal((await backend.invoke('mcp_pool_stats')).totalOpens, 2);
    await rm(own, { recursive: true, force: true });
  } finally {
    await client.close();
    await backend.invoke('pty_kill', { tabId: 'tab-1' }).catch(() => {});
    await backend.close();
  }
});

// The `quelt-index` server as an agent CLI meets it: `quelt --mcp-index` over standard input and
// output, driven by the MCP SDK's own client, whose schema checks every reply must pass, on a
// small project indexed first with `quelt --index-scan`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { harnessBinary } from './harness.mjs';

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

// The phone page's modules import one another without a cycle: each part sits above the ones it
// uses, and what must reach upwards is handed in (see ui/mobile/src/shell.ts).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const src = join(dirname(fileURLToPath(import.meta.url)), '..', 'mobile', 'src');

// The page's own modules a source imports (type-only imports count too), by file name.
function localImports(source) {
  const found = new Set();
  const spec = /(?:^|[\n;])\s*(?:import|export)\b(?:[^'";]*?\bfrom\s*)?'(\.\/[^']+)'/g;
  for (const m of source.matchAll(spec)) {
    const name = m[1].slice(2);
    if (!/\.\w+$/.test(name)) found.add(name + '.ts');
  }
  return [...found].sort();
}

// The first cycle found as the path that closes it (its first module repeated at the end), or null.
function findCycle(graph) {
  const state = new Map(); // 1 on the current path, 2 done
  const path = [];
  const visit = (node) => {
    if (state.get(node) === 2) return null;
    if (state.get(node) === 1) return [...path.slice(path.indexOf(node)), node];
    state.set(node, 1);
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    state.set(node, 2);
    return null;
  };
  for (const node of [...graph.keys()].sort()) {
    const cycle = visit(node);
    if (cycle) return cycle;
  }
  return null;
}

test('the import reader sees every form of a local import and nothing else', () => {
  const source = [
    "import './style.css';",
    "import { a, b } from './dom';",
    'import {',
    '  c,',
    '  d,',
    "} from './logic';",
    "import type { T } from './frames';",
    "import * as tools from './tools';",
    "export { tierLabel } from './tier';",
    "import DOMPurify from 'dompurify';",
    "import type { Api } from '../../src/mobile/api';",
    "const text = 'from ./not_an_import';",
  ].join('\n');
  assert.deepEqual(localImports(source), ['dom.ts', 'frames.ts', 'logic.ts', 'tier.ts', 'tools.ts']);
});

test('the cycle finder names a cycle of any length and passes a layered graph', () => {
  const cases = [
    { edges: { a: ['b'], b: ['c'], c: [] }, cycle: null },
    { edges: { a: ['b', 'c'], b: ['c'], c: [] }, cycle: null }, // two ways to one module
    { edges: { a: ['a'] }, cycle: ['a', 'a'] },
    { edges: { a: ['b'], b: ['a'] }, cycle: ['a', 'b', 'a'] },
    { edges: { main: ['views'], views: ['conn'], conn: ['files'], files: ['views'] }, cycle: ['conn', 'files', 'views', 'conn'] },
  ];
  for (const { edges, cycle } of cases) {
    const graph = new Map(Object.entries(edges));
    assert.deepEqual(findCycle(graph), cycle, JSON.stringify(edges));
  }
});

test('the phone page has no import cycle', () => {
  const files = readdirSync(src).filter((f) => f.endsWith('.ts') && !f.endsWith('.d.ts'));
  assert.ok(files.includes('main.ts') && files.includes('views.ts'), src);
  const graph = new Map();
  for (const file of files) {
    const imports = localImports(readFileSync(join(src, file), 'utf8'));
    for (const name of imports) assert.ok(existsSync(join(src, name)), `${file} imports ${name}, which is not there`);
    graph.set(file, imports);
  }
  const cycle = findCycle(graph);
  assert.equal(cycle, null, `import cycle: ${cycle?.join(' → ')}`);
});

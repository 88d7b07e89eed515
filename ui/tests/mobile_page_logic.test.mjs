// The phone page's rules that need no browser, read straight from its TypeScript source.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdtempSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import ts from 'typescript';

const ui = join(dirname(fileURLToPath(import.meta.url)), '..');
let L;

// Each module and the ones it imports by relative path, transpiled into the same layout.
function transpile(file, into, done = new Set()) {
  if (done.has(file)) return;
  done.add(file);
  const source = readFileSync(file, 'utf8');
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext },
  });
  const code = outputText.replace(/(from\s+')(\.{1,2}\/[^']+)(')/g, (_, a, spec, b) => {
    transpile(resolve(dirname(file), spec + '.ts'), into, done);
    return a + spec + '.mjs' + b;
  });
  const out = join(into, relative(ui, file)).replace(/\.ts$/, '.mjs');
  mkdirSync(dirname(out), { recursive: true });
  writeFileSync(out, code);
}

before(async () => {
  const into = mkdtempSync(join(tmpdir(), 'quelt-mobile-logic-'));
  transpile(join(ui, 'mobile', 'src', 'logic.ts'), into);
  L = await import(pathToFileURL(join(into, 'mobile', 'src', 'logic.mjs')).href);
});

test('reconnect attempts wait longer each time up to a ceiling', () => {
  const waits = [1, 2, 3, 4, 5, 6, 7, 12].map((n) => L.reconnectDelay(n));
  assert.deepEqual(waits, [960, 1536, 2458, 3932, 6291, 10066, 10066, 10066]);
});

test('quota tiers sort by their fixed order, then by name, four at most, with their labels', () => {
  const names = ['seven_day', 'zeta', 'five_hour', 'claude-weekly', '3p-5h', 'gemini-weekly', 'gemini-5h', 'alpha'];
  const shown = L.cardTiers(names.map((name) => ({ name, utilization: 1 }))).map((t) => t.name);
  assert.deepEqual(shown, ['gemini-5h', 'gemini-weekly', '3p-5h', 'claude-weekly']);
  assert.deepEqual(
    L.cardTiers(['zeta', 'alpha', 'seven_day'].map((name) => ({ name, utilization: 0 }))).map((t) => t.name),
    ['seven_day', 'alpha', 'zeta'],
  );
  const labels = {
    'gemini-5h': 'Gemini 5h', 'gemini-five-hour': 'Gemini 5h', 'gemini-weekly': 'Gemini 周限',
    '3p-5h': '第三方 5h', '3p-weekly': '第三方 周限', 'claude-5h': 'Claude 5h', 'claude-five-hour': 'Claude 5h',
    'claude-weekly': 'Claude 周限', five_hour: '5 小时', seven_day: '本周', 'opus_daily-x': 'opus daily x',
    constructor: 'constructor',
  };
  for (const [name, label] of Object.entries(labels)) assert.equal(L.tierLabel(name), label, name);
  assert.equal(L.tierRank('constructor'), 99);
});

test('quota cells: colour bands, clamped bars and reset times', () => {
  assert.deepEqual([0, 59.9, 60, 84.9, 85, 120].map(L.quotaColor),
    ['#5899d6', '#5899d6', '#e0a33e', '#e0a33e', '#f6685e', '#f6685e']);
  assert.deepEqual([-5, 42, 140, NaN].map(L.quotaBar), [0, 42, 100, 0]);
  const at = new Date(2026, 2, 7, 9, 5);
  assert.equal(L.resetLabel(at.toISOString()), '03-07 09:05 重置');
  for (const bad of [null, '', 'soon', '2019-12-31T10:00:00']) assert.equal(L.resetLabel(bad), '未开始计时', String(bad));
  assert.equal(L.quotaStatusText('expired'), '凭据过期，请在电脑端重新登录');
  assert.equal(L.quotaStatusText('weird'), '额度不可用');
});

test('a snapshot is stale only past columns + 4 among its last 60 lines', () => {
  const cols = 40;
  const line = (n) => 'x'.repeat(n);
  assert.equal(L.isStaleSnapshot(`a\r\n${line(44)}\r\nb`, cols), false, 'at the bound');
  assert.equal(L.isStaleSnapshot(`a\r\n${line(45)}\r\nb`, cols), true, 'one past it');
  // Colours do not count; a wide line above the last 60 lines does not either.
  assert.equal(L.isStaleSnapshot(`\x1b[31m${line(44)}\x1b[0m\x1b]0;t\x07`, cols), false);
  assert.equal(L.isStaleSnapshot([line(80), ...Array(60).fill('ok')].join('\n'), cols), false);
  assert.equal(L.isStaleSnapshot([line(80), ...Array(59).fill('ok')].join('\n'), cols), true);
  // Only the last 12,000 characters are looked at.
  assert.equal(L.isStaleSnapshot(line(80) + '\n' + 'y\n'.repeat(6000), cols), false);
  assert.equal(L.isStaleSnapshot('宽'.repeat(44), cols), false);
});

test('the review prompt describes added, deleted and context lines', () => {
  const prompt = L.reviewPrompt([
    { file: 'src/a.ts', lineKind: 'add', lineNo: 12, code: '  let x = 1;  ', comment: '改成 const' },
    { file: 'src/a.ts', lineKind: 'del', lineNo: 12, code: 'old()', comment: '这行要保留' },
    { file: 'b.md', lineKind: 'context', lineNo: 3, code: 'text', comment: '措辞' },
  ]);
  assert.equal(
    prompt,
    '我对当前未提交改动做了逐行评审，请逐条理解并按意见修改（不要动无关代码；某条不适用时说明原因）：\n\n' +
      '1. 文件「src/a.ts」第 12 行（新增）：\n   let x = 1;\n   评审意见：改成 const\n\n' +
      '2. 文件「src/a.ts」删除的行（原第 12 行）：\n   old()\n   评审意见：这行要保留\n\n' +
      '3. 文件「b.md」第 3 行（上下文）：\n   text\n   评审意见：措辞',
  );
  const at = { file: 'f', lineNo: 4 };
  assert.equal(L.sameAnnotationLine({ ...at, lineKind: 'add' }, { ...at, lineKind: 'del' }), false);
  assert.equal(L.sameAnnotationLine({ ...at, lineKind: 'add' }, { ...at, lineKind: 'add' }), true);
});

test('history on attach keeps the last 40 conversation rows, each collapsed and cut at 300 characters', () => {
  const rows = [
    { role: 'user', text: 'first, dropped by the row cut' },
    ...Array.from({ length: 39 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', text: `row ${i}` })),
    { role: 'tool', text: 'ls' },
    { role: 'assistant', text: 'Created At: 2026-01-02 10:00' },
    { role: 'user', text: '<SYSTEM_MESSAGE>noise' },
    { role: 'user', text: '   ' },
    { role: 'assistant', text: 'a\n\n  b\tc ' + 'z'.repeat(300) },
  ];
  const text = L.historyInjectText(rows);
  const lines = text.split('\r\n');
  assert.equal(lines[0], '\x1b[90m┄┄ 早前对话记录（完整版见顶栏「历史」）┄┄\x1b[0m');
  assert.equal(lines.at(-2), '\x1b[90m┄┄ 以下为终端实时画面 ┄┄\x1b[0m');
  const tagged = lines.filter((l) => l.startsWith('\x1b[90m【'));
  assert.equal(tagged.length, 40);
  assert.equal(tagged[0], '\x1b[90m【你】\x1b[0mrow 0');
  assert.equal(tagged[1], '\x1b[90m【Antigravity】\x1b[0mrow 1');
  assert.equal(tagged.at(-1), '\x1b[90m【Antigravity】\x1b[0m' + ('a b c ' + 'z'.repeat(300)).slice(0, 300) + ' …');
  assert.ok(!text.includes('dropped') && !text.includes('noise') && !text.includes('Created At'));
  const exact = 'q'.repeat(300);
  assert.ok(L.historyInjectText([{ role: 'user', text: exact }]).includes(`\x1b[0m${exact}\r\n`), 'no cut at 300');
  assert.equal(L.historyInjectText([{ role: 'tool', text: 'only tools' }]), '');
});

test('tunnel prefixes are lower-cased and must be 1 to 63 letters, digits or inner hyphens', () => {
  const cases = [
    ['Demo', true], ['a', true], ['a-b-9', true], ['x'.repeat(63), true],
    ['-demo', false], ['demo-', false], ['x'.repeat(64), false], ['de_mo', false], ['', false], ['dé', false],
  ];
  for (const [raw, ok] of cases) assert.equal(L.isValidPrefix(L.normalizePrefix(raw)), ok, raw);
  assert.equal(L.normalizePrefix('Demo'), 'demo');
  assert.deepEqual(['0', '1', '65535', '65536', '80.5', 'x'].map(L.isValidPort), [false, true, true, false, false, false]);
  assert.equal(L.tunnelPublicUrl('', ''), 'https://前缀.你的域名/');
  assert.equal(L.tunnelPublicUrl('demo', 'example.test'), 'https://demo.example.test/');
});

test('paths join with the folder\'s own separator and climb to the roots', () => {
  const joins = [['/home/u', 'a.txt', '/home/u/a.txt'], ['/', 'etc', '/etc'], ['C:\\Users', 'x', 'C:\\Users\\x'],
    ['C:\\', 'x', 'C:\\x'], ['/home/u/', 'b', '/home/u/b']];
  for (const [dir, name, want] of joins) assert.equal(L.joinPath(dir, name), want);
  const parents = [['/home/u/a', '/home/u'], ['/home', '/'], ['/', null], ['/home/u', null], ['C:\\Users\\x', 'C:\\Users'],
    ['C:\\Users', 'C:\\'], ['C:\\', null]];
  for (const [path, want] of parents) assert.equal(L.parentPath(path, ['/', '/home/u']), want, path);
  assert.deepEqual(L.pathCrumbs('/home/u'), [{ label: '/', path: '/' }, { label: 'home', path: '/home' }, { label: 'u', path: '/home/u' }]);
  assert.equal(L.referenceText('/p/src/a.ts', '/p'), '"src/a.ts" ');
  assert.equal(L.referenceText('/p', '/p'), '"." ');
  assert.equal(L.referenceText('/pq/a', '/p'), '"/pq/a" ');
  assert.equal(L.referencePath('C:\\p\\src\\a.ts', 'C:\\p'), 'src/a.ts');
  assert.deepEqual(['node_modules', 'Target', '.GIT', 'src'].map((n) => L.isNoiseFolder(n, true)), [true, true, true, false]);
  assert.equal(L.isNoiseFolder('dist', false), false);
});

test('sizes, times, queue delays, downloads and relay addresses', () => {
  assert.deepEqual([0, 1023, 1024, 1536, 5 * 1024 * 1024, 3 * 1024 ** 3].map(L.formatSize),
    ['0 B', '1023 B', '1.0 KB', '1.5 KB', '5.0 MB', '3.00 GB']);
  assert.equal(L.formatTime(new Date(2026, 0, 5, 7, 3).getTime()), '01-05 07:03');
  assert.equal(L.formatTime(0), '');
  assert.equal(L.queueSendAt(10, 1_000), 1_000 + 600_000);
  assert.equal(L.queueSendAt(0, 1_000), undefined);
  assert.equal(L.downloadProgress('a.bin', 512, null), '下载 a.bin：512 B…');
  assert.equal(L.downloadProgress('a.bin', 2048, 2048), '下载 a.bin：2.0 KB / 2.0 KB（99%）');
  const page = { protocol: 'https:', host: 'relay.test:8443' };
  const relays = [['', 'wss://relay.test:8443/'], ['https://r.test/x?y', 'wss://r.test/'], ['http://r.test:81/p', 'ws://r.test:81/'],
    ['r.test', 'wss://r.test/'], ['ws://127.0.0.1:9/', 'ws://127.0.0.1:9/'], ['http://', null]];
  for (const [addr, want] of relays) assert.equal(L.relayBaseUrl(addr, page), want, addr);
  assert.equal(L.relayBaseUrl('', { protocol: 'http:', host: 'h:1' }), 'ws://h:1/');
  assert.deepEqual(['鉴权失败', 'x 令牌不匹配', '未鉴权', '别的错'].map(L.isFatalAuthMessage), [true, true, true, false]);
});

test('engineering labels, viewer languages and image URLs', () => {
  const e = { mode: 'ENG', approved: false, hookSeen: false, writeDenied: true, verification: 'running', review: 'odd' };
  assert.equal(L.engineeringLabel(e), 'ENG · 待审批 · 未收到 Hook · 写入已拦截 · 验收 进行中 · 评审 待执行');
  assert.equal(L.engineeringLabel({ ...e, approved: true, hookSeen: true, writeDenied: false, verification: 'passed', review: 'completed' }),
    'ENG · 已审批 · 验收 通过 · 评审 已交付');
  assert.equal(L.engineeringLabel(undefined), '');
  assert.deepEqual(['a.TSX', 'b.kts', 'Makefile', '.bashrc', 'x.toml'].map(L.languageOf), ['typescript', 'kotlin', null, null, 'ini']);
  assert.equal(L.imageDataUrl('', 'iVBORw=='), 'data:image/png;base64,iVBORw==');
  assert.equal(L.imageDataUrl('text/html', 'PGI+'), null);
  assert.equal(L.imageDataUrl('image/png"><script>', 'AA=='), null);
  assert.equal(L.imageDataUrl('image/png', 'AA=="onerror="x'), null);
  assert.equal(L.utf8ToBase64('中a'), Buffer.from('中a').toString('base64'));
  assert.deepEqual([...L.base64ToBytes('AP8=')], [0, 255]);
});

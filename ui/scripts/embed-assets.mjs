// Writes a C++ source that carries every file of a ui build, zlib-compressed, and registers the
// table with the window layer before main. Usage: node embed-assets.mjs <build folder> <out.cpp>
import { readdirSync, readFileSync, writeFileSync, existsSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { deflateSync } from 'node:zlib';

const [dist, out] = process.argv.slice(2);
if (!dist || !out) {
  console.error('usage: embed-assets.mjs <build folder> <out.cpp>');
  process.exit(2);
}

function walk(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const files = walk(dist)
  .map((path) => ({ path, key: relative(dist, path).split(sep).join('/') }))
  .sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
if (!files.some((f) => f.key === 'index.html')) {
  console.error(`embed-assets: ${dist} holds no index.html`);
  process.exit(1);
}

const lines = [
  '// Generated from the ui build by ui/scripts/embed-assets.mjs; do not edit.',
  '#include "platform/embedded_ui.hpp"',
  '',
  'namespace {',
  '',
];
files.forEach((file, i) => {
  const raw = readFileSync(file.path);
  const packed = deflateSync(raw, { level: 9 });
  const bytes = [];
  for (let at = 0; at < packed.length; at += 24) {
    bytes.push('  ' + Array.from(packed.subarray(at, at + 24), (b) => `0x${b.toString(16).padStart(2, '0')}`).join(',') + ',');
  }
  file.index = i;
  file.size = packed.length;
  file.rawSize = raw.length;
  lines.push(`const unsigned char kFile${i}[] = {`, ...bytes, '};', '');
});
lines.push('const quelt_lib::platform::EmbeddedFile kFiles[] = {');
for (const file of files) {
  lines.push(`    {${JSON.stringify(file.key)}, kFile${file.index}, ${file.size}, ${file.rawSize}},`);
}
lines.push('};', '');
lines.push('[[maybe_unused]] const bool kRegistered =');
lines.push('    (quelt_lib::platform::register_embedded_ui(kFiles, sizeof kFiles / sizeof kFiles[0]), true);');
lines.push('', '}  // namespace', '');

const text = lines.join('\n');
// Unchanged output keeps its time stamp, so an unchanged build compiles nothing again.
if (!existsSync(out) || readFileSync(out, 'utf8') !== text) writeFileSync(out, text);

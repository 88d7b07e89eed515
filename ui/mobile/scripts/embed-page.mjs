// Writes the C++ source that carries the built phone page, zlib-compressed, as the gateway's
// built-in page. Usage: node embed-page.mjs <mobile.html> <out.cpp>
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const [page, out] = process.argv.slice(2);
if (!page || !out) {
  console.error('usage: embed-page.mjs <mobile.html> <out.cpp>');
  process.exit(2);
}
const raw = readFileSync(page);
const packed = deflateSync(raw, { level: 9 });
const rows = [];
for (let at = 0; at < packed.length; at += 24) {
  rows.push('  ' + Array.from(packed.subarray(at, at + 24), (b) => `0x${b.toString(16).padStart(2, '0')}`).join(',') + ',');
}
const text = [
  '// Generated from the phone page build by ui/mobile/scripts/embed-page.mjs; do not edit.',
  '#include "mobile/builtin_page.hpp"',
  '',
  'namespace quelt_lib::mobile {',
  '',
  'namespace {',
  'const unsigned char kPage[] = {',
  ...rows,
  '};',
  '}  // namespace',
  '',
  `CompressedPage compressed_mobile_page() { return {kPage, sizeof kPage, ${raw.length}}; }`,
  '',
  '}  // namespace quelt_lib::mobile',
  '',
].join('\n');
// Unchanged output keeps its time stamp, so an unchanged page compiles nothing again.
if (!existsSync(out) || readFileSync(out, 'utf8') !== text) writeFileSync(out, text);

#!/usr/bin/env bash
# Builds the phone page into <build folder>/mobile.html and writes the C++ source that carries it.
# Usage: build-embedded.sh <build folder> <out.cpp>
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dist=$1 out=$2
cd "$here"
# deps/install.sh normally ran `npm ci` here already; a fresh tree still builds.
[ -x node_modules/.bin/vite ] || npm ci --no-audit --no-fund --loglevel=error
node_modules/.bin/tsc --noEmit -p tsconfig.json
node_modules/.bin/vite build --logLevel warn --outDir "$dist" --emptyOutDir
node scripts/embed-page.mjs "$dist/mobile.html" "$out"

#!/usr/bin/env bash
# Builds the ui into <build folder> and writes the C++ source that embeds it.
# Usage: build-embedded.sh <build folder> <out.cpp> <stamp file>
set -euo pipefail
ui=$(cd "$(dirname "$0")/.." && pwd)
dist=$1 out=$2 stamp=$3
cd "$ui"
# deps/install.sh normally ran `npm ci` already; a fresh tree still builds.
[ -x node_modules/.bin/vite ] || npm ci --no-audit --no-fund --loglevel=error
node_modules/.bin/tsc --noEmit -p tsconfig.json
node_modules/.bin/vite build --logLevel warn --outDir "$dist" --emptyOutDir
node_modules/.bin/vite build --mode preview --logLevel warn --outDir "$dist"
node scripts/embed-assets.mjs "$dist" "$out"
touch "$stamp"

#!/usr/bin/env bash
# Runs every benchmark of a build folder: bench/run.sh <build dir> [arguments for each bench]
set -euo pipefail
dir=${1:?usage: bench/run.sh <build dir>}
shift
found=0
for bench in "$dir"/bench/bench_*; do
  [ -f "$bench" ] && [ -x "$bench" ] || continue
  found=1
  echo "== $(basename "$bench")"
  "$bench" "$@"
done
# Built beside the shell library it loads; it runs itself under xvfb-run when there is no display.
if [ -x "$dir/bench_shell_startup" ]; then
  found=1
  echo "== bench_shell_startup"
  "$dir/bench_shell_startup" "$@"
fi
if [ "$found" = 0 ]; then
  echo "no benchmarks built in $dir/bench" >&2
  exit 1
fi

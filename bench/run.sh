#!/usr/bin/env bash
# Runs every benchmark of a build folder and ends with one table of every ratio beside its goal:
#   bench/run.sh <build dir> [arguments for each bench]
# Each bench prints `RATIO <name> <min> <median> <goal> <lower|higher>` lines (bench/rounds.hpp).
# QUELT_BENCH_VAULT_MB=<n> runs the vault bench on a smaller corpus (200 MB without: minutes).
# QUELT_BENCH_MCP_ROUNDS=<n> sets the rounds of the index MCP bench (30 without).
# QUELT_BENCH_DELIVERY_ROUNDS=<n> sets the rounds of the delivery run bench (5 without).
set -euo pipefail
dir=${1:?usage: bench/run.sh <build dir>}
shift
found=0
failed=()
log=$(mktemp)
trap 'rm -f "$log"' EXIT

run_one() {
  local bench=$1
  shift
  found=1
  echo "== $(basename "$bench")"
  # A failing bench (a vault result differing from the ranking statement, say) still fails the
  # run, after the others and the table.
  if ! "$bench" "$@" | tee -a "$log"; then
    failed+=("$(basename "$bench")")
  fi
}

for bench in "$dir"/bench/bench_*; do
  [ -f "$bench" ] && [ -x "$bench" ] || continue
  run_one "$bench" "$@"
done
# Built beside the shell library it loads; it runs itself under xvfb-run when there is no display.
if [ -x "$dir/bench_shell_startup" ]; then
  run_one "$dir/bench_shell_startup" "$@"
fi
# The phone page's attach, in headless Chromium through the harness built beside it.
if [ -x "$dir/quelt_ui_harness" ] && command -v node >/dev/null; then
  QUELT_UI_HARNESS="$dir/quelt_ui_harness" run_one "$(dirname "$0")/mobile_page.mjs" "$@"
fi
if [ "$found" = 0 ]; then
  echo "no benchmarks built in $dir/bench" >&2
  exit 1
fi

echo
echo "== ratios (ours / baseline, per pair of a round)"
awk '
  BEGIN { printf "%-34s %9s %9s %8s  %s\n", "figure", "min", "median", "goal", "verdict" }
  {
    name = $2; lo = $3; mid = $4; goal = $5; better = $6
    if (goal == "-") { want = "-"; verdict = "no goal (reference)" }
    else { want = (better == "lower" ? "<= " : ">= ") goal }
    if (mid == "-") verdict = "baseline missing"
    else if (goal != "-") verdict = ((better == "lower" && mid + 0 <= goal + 0) || (better == "higher" && mid + 0 >= goal + 0)) ? "met" : "NOT met"
    printf "%-34s %9s %9s %8s  %s\n", name, lo, mid, want, verdict
  }' <(grep '^RATIO ' "$log")
if [ "${#failed[@]}" -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi

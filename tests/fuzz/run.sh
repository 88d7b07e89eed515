#!/usr/bin/env bash
# Runs fuzz targets of the fuzz tree, at most JOBS at a time, each for the given seconds, and
# prints one line per target: executions per second, corpus size, coverage, and the outcome.
#   run.sh <tree> <seconds> <jobs> smoke|long [target...]
# An input that runs longer than FUZZ_TIMEOUT seconds (1 unless set) is a hang, a fault like a
# crash; FUZZ_MAX_LEN (unset: libFuzzer's own choice) bounds the inputs it makes. The targets'
# scratch files live in memory (FUZZ_TMPDIR, /dev/shm where there is one), so that a busy disk
# does not pass for a hang.
# smoke: a fresh corpus from the seeds alone (make fuzz-smoke); long: the tree's own corpus,
# which grows from run to run (make fuzz). A fault leaves its input in <tree>/crashes/<target>/;
# once mended, that input goes to tests/fuzz/<target>/regress/, which test_fuzz replays.
set -u
timeout=${FUZZ_TIMEOUT:-1}
scratch=${FUZZ_TMPDIR:-/dev/shm}
if [ -d "$scratch" ] && [ -w "$scratch" ]; then export TMPDIR=$scratch; fi
tree=$1 seconds=$2 jobs=$3 mode=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(json json_rpc hook_http ignore tags unzip records mobile_msg websocket tunnel relay_text schedule accounts
    imagen_stores imagen_mcp sketch)
fi
cmake --build "$tree" --target $(printf 'fuzz_%s ' "${targets[@]}") || exit 1

logs=$tree/fuzz-logs/$mode
mkdir -p "$logs"
run_one() {
  local t=$1 corpus
  if [ "$mode" = smoke ]; then
    corpus=$(mktemp -d "${TMPDIR:-/tmp}/quelt-fuzz-$t-XXXXXX")
  else
    corpus=$tree/corpus/$t
    mkdir -p "$corpus"
  fi
  mkdir -p "$tree/crashes/$t"
  local dict=()
  [ -f "$here/$t/$t.dict" ] && dict=(-dict="$here/$t/$t.dict")
  local limits=(-timeout="$timeout" -rss_limit_mb=2048)
  [ -n "${FUZZ_MAX_LEN:-}" ] && limits+=(-max_len="$FUZZ_MAX_LEN")
  local extra=()
  for d in "$here/$t/seeds" "$here/$t/regress"; do [ -d "$d" ] && extra+=("$d"); done
  nice -n 10 "$tree/tests/fuzz/fuzz_$t" -max_total_time="$seconds" "${limits[@]}" \
    -print_final_stats=1 -artifact_prefix="$tree/crashes/$t/" "${dict[@]}" "$corpus" "${extra[@]}" \
    >"$logs/$t.log" 2>&1
  echo $? >"$logs/$t.rc"
  [ "$mode" = smoke ] && rm -rf "$corpus"
  return 0
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$t" &
done
wait

failed=0
for t in "${targets[@]}"; do
  log=$logs/$t.log rc=$(cat "$logs/$t.rc" 2>/dev/null || echo 1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.*corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  outcome=ok
  if [ "$rc" != 0 ]; then
    outcome="FAILED (exit $rc, see $log)"
    failed=1
  fi
  printf '%-10s exec/s %-7s runs %-10s corpus %-12s cov %-6s %s\n' "$t" "${execs:-?}" "${runs:-?}" "${corp:-?}" "${cov:-?}" "$outcome"
done
exit $failed

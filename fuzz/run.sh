#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/) and runs each for N seconds,
# one after another, with its seed corpus and dictionary.
# Usage: fuzz/run.sh [seconds per target, default 60] [target ...]
#
# Inputs a run discovers go to a scratch corpus (FUZZ_WORK, default
# /tmp/veldrin-fuzz/<target>), never into fuzz/corpus/ (only the seeds are
# checked in). A crash, sanitizer report, failed check, leak or time-out
# stops its target and keeps the reproducer under FUZZ_WORK/<target>/crashes;
# replay it with: build-fuzz/fuzz/<target> <file>.
# Prints one line per target (seconds, executions, executions per second,
# corpus size, outcome) and exits 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-60}
shift || true
all=(http_stream http_path http_form http_multipart http_range json_read json_records csv_read
     tmpl_parse pg_config answer_request cross_site session_cookie post_token diff_words http_reply)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
work=${FUZZ_WORK:-/tmp/veldrin-fuzz}
build=${FUZZ_BUILD:-$root/build-fuzz}
jobs=${VELDRIN_JOBS:-2}

scripts/install.sh
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDRIN_FUZZ=ON \
    -DVELDRIN_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target "${targets[@]}" -j "$jobs"

# Stack traces with function names, when a symbolizer is at hand.
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(readlink -f "$(command -v "$s")")}
    break
  fi
done

failed=0
printf '%-16s %8s %12s %8s %8s  %s\n' target seconds executions exec/s corpus outcome
for t in "${targets[@]}"; do
  dir=$work/$t
  mkdir -p "$dir/corpus" "$dir/crashes"
  log=$dir/last.log
  start=$(date +%s)
  status=0
  # Options: the scratch corpus first (new inputs are written there), then
  # the seeds; ASan and UBSan stop at the first report.
  ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/fuzz/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=3072 \
    -print_final_stats=1 -dict="fuzz/$t.dict" -artifact_prefix="$dir/crashes/" \
    "$dir/corpus" "fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  elapsed=$(($(date +%s) - start))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  execs=${execs:-0}
  corpus=$(find "$dir/corpus" -type f | wc -l)
  rate=$((elapsed > 0 ? execs / elapsed : execs))
  if [ "$status" -eq 0 ]; then
    outcome="clean"
  else
    failed=1
    reproducer=$(grep -o "Test unit written to .*" "$log" | tail -1 | sed 's/Test unit written to //')
    outcome="FOUND (exit $status): ${reproducer:-see $log}"
  fi
  printf '%-16s %8s %12s %8s %8s  %s\n' "$t" "$elapsed" "$execs" "$rate" "$corpus" "$outcome"
done
[ "$failed" -eq 0 ] || echo "logs and reproducers: $work/<target>/"
exit "$failed"

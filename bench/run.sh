#!/usr/bin/env bash
# Every benchmark, each against its reference in the same run, and one table.
#
#   bench/run.sh [name ...]
#
# Names (default: all, in this order): qa ask slow_ask files idle http pg answer
# scale long_target list_memory session export import history answer_quality. Builds in release mode first; each benchmark starts and stops
# what it needs (PostgreSQL, nginx, the fakes) on loopback. Their full output
# goes to a log each, in the folder printed at the start; the table gathers
# the figures they report: what was measured, the target, Veldrin's figure,
# the reference's, the ratio, the verdict. The last line sums the verdicts.
# env: ROUNDS (interleaved rounds where a benchmark takes them, default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${ROUNDS:-3}
all=(qa ask slow_ask files idle http pg answer scale long_target list_memory session export import history answer_quality)
# A benchmark's script: bench/NAME_bench.sh, or bench/NAME.sh.
script() { if [ -x "bench/${1}_bench.sh" ]; then echo "bench/${1}_bench.sh"; else echo "bench/$1.sh"; fi; }
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for n in "${all[@]}"; do [ -x "$(script "$n")" ] && names+=("$n"); done
fi
for n in "${names[@]}"; do
  [ -x "$(script "$n")" ] || { echo "no benchmark named $n (bench/${n}_bench.sh)" >&2; exit 2; }
done

scripts/install.sh wrk nginx-light curl python3
scripts/build.sh release >/dev/null
logs=$(mktemp -d /tmp/veldrin-bench-logs.XXXXXX)
export BENCH_TABLE=$logs/table
: >"$BENCH_TABLE"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); logs in $logs"

failed=()
for n in "${names[@]}"; do
  args=()
  case $n in
    qa | ask | files | http | long_target | scale | list_memory | session | history) args=("$rounds") ;;
  esac
  start=$(date +%s)
  printf '%-12s ' "$n"
  if "$(script "$n")" "${args[@]}" >"$logs/$n.log" 2>&1; then
    echo "done in $(($(date +%s) - start)) s"
  else
    echo "FAILED after $(($(date +%s) - start)) s (see $logs/$n.log)"
    failed+=("$n")
  fi
done

echo
{
  echo "measure|target|veldrin|reference|ratio|verdict"
  echo "-------|------|-------|---------|-----|-------"
  cat "$BENCH_TABLE"
} | column -t -s '|'
met=$(awk -F'|' '$6 == "met"' "$BENCH_TABLE" | wc -l)
missed=$(awk -F'|' '$6 == "MISSED"' "$BENCH_TABLE" | wc -l)
echo
echo "summary: $((met + missed)) targets, $met met, $missed missed; ${#failed[@]} benchmark(s) failed${failed[*]:+: ${failed[*]}};" \
  "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
[ ${#failed[@]} -eq 0 ]

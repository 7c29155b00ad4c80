#!/usr/bin/env bash
# Runs the fault and load scenarios of this folder, all of them or those
# named, one after the other, and ends with one line per scenario and a
# summary; exits 1 when any failed. Not part of ./test.sh.
#
#   tests/stress/run.sh [-d SECONDS] [name ...]
#
# A name is a script of this folder without ".sh" (pg_restart,
# pool_exhaustion, slow_heads, idle_10k, vanishing_clients, bad_requests,
# answer_restart, mixed, ...; every executable script here but this one).
# -d gives every scenario that duration instead of its own default (mixed's
# is 30 minutes). Builds the release tree first.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."

secs=()
if [ "${1:-}" = -d ]; then
  secs=("${2:?-d needs a number of seconds}")
  shift 2
fi
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in tests/stress/*.sh; do
    [ -x "$f" ] && [ "$f" != tests/stress/run.sh ] && names+=("$(basename "$f" .sh)")
  done
fi
for n in "${names[@]}"; do
  if [ ! -x "tests/stress/$n.sh" ] || [ "$n" = run ]; then
    echo "no scenario named $n" >&2
    exit 2
  fi
done

scripts/build.sh release >/dev/null

results=()
status=0
for n in "${names[@]}"; do
  echo "== $n (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  t0=$(date +%s)
  rc=0
  "tests/stress/$n.sh" "${secs[@]}" || rc=$?
  verdict=PASS
  [ "$rc" = 0 ] || { verdict=FAIL; status=1; }
  results+=("$(printf '%-20s %s  %4d s' "$n" "$verdict" $(($(date +%s) - t0)))")
done
echo "== summary"
printf '%s\n' "${results[@]}"
passed=$(printf '%s\n' "${results[@]}" | grep -c ' PASS ' || true)
echo "stress: $passed passed, $((${#names[@]} - passed)) failed"
exit $status

#!/usr/bin/env bash
# Runs CTest in one build folder and prints a closing line
#   LABEL: N passed, N failed, N skipped
# A test that skips itself (GTEST_SKIP: CTest reports it as "Skipped") is
# counted apart, never as passed. With CI=true, a skipped integration test
# (one whose binary is built from tests/integration/) fails the run: CI has
# the database those tests need, so a skip there means something is broken.
# Tests that skip for the machine's own reasons elsewhere (a file test run as
# root) are only counted.
#   scripts/run_tests.sh BUILD_DIR [LABEL [CTEST_ARGUMENTS...]]
#   scripts/run_tests.sh build-tsan tsan -L threads
# Under ThreadSanitizer a report ends the test with an error (halt_on_error),
# so that a race fails the run like any other failure.
set -uo pipefail
cd "$(dirname "$0")/.."
dir=$1
label=${2:-tests}
shift $(($# < 2 ? $# : 2))
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# The sanitizers' symbolizer: LLVM's, of whatever version is installed.
symbolizer=
for s in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer-16)" \
  "$(readlink -f "$(command -v llvm-symbolizer)" 2>/dev/null)"; do
  if [ -n "$s" ] && [ -x "$s" ]; then
    symbolizer=$s
    break
  fi
done
sym=${symbolizer:+:external_symbolizer_path=$symbolizer}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0$sym}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1$sym}
# A race report fails the test; scripts/tsan.supp names the one race inside a
# system library that we leave to it.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp$sym}

ctest --test-dir "$dir" --output-on-failure -j 2 --timeout 300 "$@" 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
summary='.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*'
total=$(sed -n "s/$summary/\2/p" "$log" | tail -1)
failed=$(sed -n "s/$summary/\1/p" "$log" | tail -1)
if [ -z "$total" ]; then
  echo "$label: 0 passed, 1 failed, 0 skipped"
  exit 1
fi
# CTest lists the tests that did not run, one a line: "  12 - Suite.Name (Skipped)".
skipped_names=$(sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$log" | sort -u)
skipped=0
[ -n "$skipped_names" ] && skipped=$(wc -l <<<"$skipped_names")

if [ "${CI:-}" = true ] && [ "$skipped" -gt 0 ]; then
  integration=$(ctest --test-dir "$dir" --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    if "/tests/integration/" in (t.get("command") or [""])[0]:
        print(t["name"])' | sort -u)
  blind=$(comm -12 <(echo "$skipped_names") <(echo "$integration"))
  if [ -n "$blind" ]; then
    echo "$label: integration tests skipped under CI (their database is missing?):"
    sed 's/^/  /' <<<"$blind"
    rc=1
  fi
fi
echo "$label: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
exit $rc

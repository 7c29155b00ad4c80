#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests and the
# end-to-end tests in the release build, then the same again under Address-
# and UndefinedBehaviorSanitizer, then the tests that run code on several
# threads under ThreadSanitizer (a race report fails them), then the pages in
# a real browser (Chromium). Each run ends with a "N passed, N failed,
# N skipped" line, and the whole with their sums; a skipped test is never
# counted as passed. With CI=true, a skipped integration or browser test
# fails the run. A C++ file that differs from .clang-format fails the run too.
#   ./test.sh            everything
#   ./test.sh --quick    release build only (skips the sanitizer builds)
set -euo pipefail
cd "$(dirname "$0")"

quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/install.sh
flavours=(release)
[ $quick -eq 1 ] || flavours+=(asan tsan)

# A throwaway PostgreSQL for the integration tests, stopped on exit.
[ -f scripts/test_pg.sh ] && source scripts/test_pg.sh

status=0
passed=0
failed=0
skipped=0
# Runs one test step, shows its output and adds its "N passed, N failed" line
# (and its ", N skipped", when it has one) to the totals.
step() {
  local out rc line
  out=$(mktemp)
  # A failing step must not end the run: the steps after it still report.
  set +e
  "$@" 2>&1 | tee "$out"
  rc=${PIPESTATUS[0]}
  set -e
  line=$(grep -E '^[a-z]+: [0-9]+ passed, [0-9]+ failed' "$out" | tail -1)
  rm -f "$out"
  if [ -n "$line" ]; then
    passed=$((passed + $(sed -E 's/^[a-z]+: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
    if grep -qE ', [0-9]+ skipped' <<<"$line"; then
      skipped=$((skipped + $(sed -E 's/.*, ([0-9]+) skipped.*/\1/' <<<"$line")))
    fi
  fi
  [ $rc -eq 0 ] || status=1
}

# Formatting first: it takes a second and fails the run on any difference.
echo "== format"
scripts/check_format.sh || status=1

for f in "${flavours[@]}"; do
  scripts/build.sh "$f"
  echo "== tests: $f"
  case "$f" in
    release) step scripts/run_tests.sh build "$f" ;;
    asan) step scripts/run_tests.sh build-asan "$f" ;;
    # Only the tests labelled "threads" are built there (scripts/build.sh).
    tsan) step scripts/run_tests.sh build-tsan "$f" -L threads ;;
  esac
done

# The pages in a real browser, against the optimised build.
echo "== tests: browser"
step scripts/browser_tests.sh build

echo "total: $passed passed, $failed failed, $skipped skipped"
exit $status

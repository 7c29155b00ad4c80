#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests and the
# end-to-end tests in the release build, then the same again under the
# sanitizers. Each run ends with a "N passed, N failed" line.
#   ./test.sh            everything
#   ./test.sh --quick    release build only (skips the sanitizer build)
set -euo pipefail
cd "$(dirname "$0")"

quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/install.sh
flavours=(release)
[ $quick -eq 1 ] || flavours+=(asan)

# A throwaway PostgreSQL for the integration tests, stopped on exit.
[ -f scripts/test_pg.sh ] && source scripts/test_pg.sh

status=0
for f in "${flavours[@]}"; do
  scripts/build.sh "$f"
  dir=build; [ "$f" = asan ] && dir=build-asan
  echo "== tests: $f"
  scripts/run_tests.sh "$dir" "$f" || status=1
done
exit $status

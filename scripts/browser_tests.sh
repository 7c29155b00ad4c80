#!/usr/bin/env bash
# Runs the pages' tests in a real browser: starts the service from a build
# folder on a free loopback port against the test database, drives Debian's
# Chromium through playwright-core (node's test runner), stops the service.
# Prints "browser: N passed, N failed".
#   scripts/browser_tests.sh BUILD_DIR     (needs VELDRIN_TEST_SERVICE_DSN)
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}

if [ -z "${VELDRIN_TEST_SERVICE_DSN:-}" ]; then
  echo "browser: no test database (VELDRIN_TEST_SERVICE_DSN); skipped"
  exit 0
fi
(cd tests/browser && npm ci --no-audit --no-fund --silent) || { echo "browser: 0 passed, 1 failed"; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
log=$(mktemp)
DATABASE_URL=$VELDRIN_TEST_SERVICE_DSN PORT=$port "$dir/veldrin" 2>"$log" &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

out=$(mktemp)
(cd tests/browser && VELDRIN_BASE_URL="http://127.0.0.1:$port" node --test) 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
pass=$(sed -n 's/^# pass \([0-9]*\)/\1/p' "$out")
fail=$(sed -n 's/^# fail \([0-9]*\)/\1/p' "$out")
rm -f "$out"
if [ $rc -ne 0 ]; then
  echo "-- service log:"
  cat "$log"
fi
echo "browser: ${pass:-0} passed, ${fail:-1} failed"
exit $rc

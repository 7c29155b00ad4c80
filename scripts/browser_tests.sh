#!/usr/bin/env bash
# Runs the pages' tests in a real browser: starts a fake answer service
# (tests/browser/fake_answer.mjs) and the service from a build folder, each on
# a free loopback port, the service against the test database and the fake;
# and beside them the bundled answer service (veldrin-answer) with a second
# instance of the service relaying to it, both on the same database. A third
# instance runs on a database of its own, made for this run on the test
# database's server and dropped at the end, with one account added by
# veldrin-admin before it starts: an account closes the management pages, so
# it never goes into the database the other tests share. Drives Debian's
# Chromium through playwright-core (node's test runner), and stops them all.
# Prints "browser: N passed, N failed, N skipped": without a test database
# the whole step counts as one skipped test, and so does each test that node's
# runner skipped or marked to do. With CI=true a skip fails the step: CI has
# the database and Chromium, so a skip there means something is broken.
#   scripts/browser_tests.sh BUILD_DIR     (needs VELDRIN_TEST_SERVICE_DSN)
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}

# The exit status of a step that skipped something: a failure under CI.
skip_status() { [ "${CI:-}" = true ] && echo 1 || echo 0; }

if [ -z "${VELDRIN_TEST_SERVICE_DSN:-}" ]; then
  echo "browser: no test database (VELDRIN_TEST_SERVICE_DSN); skipped"
  echo "browser: 0 passed, 0 failed, 1 skipped"
  exit "$(skip_status)"
fi
(cd tests/browser && npm ci --no-audit --no-fund --silent) || { echo "browser: 0 passed, 1 failed, 0 skipped"; exit 1; }

source scripts/ports.sh  # free_port, wait_port
log=$(mktemp)
pid=
fake_pid=
answer_pid=
bundled_pid=
signin_pid=
signin_db=
cleanup() {
  kill $pid $fake_pid $answer_pid $bundled_pid $signin_pid 2>/dev/null
  wait $pid $fake_pid $answer_pid $bundled_pid $signin_pid 2>/dev/null
  if [ -n "$signin_db" ]; then
    psql -X -q -v ON_ERROR_STOP=1 "$VELDRIN_TEST_SERVICE_DSN" -c "DROP DATABASE IF EXISTS $signin_db WITH (FORCE)" >/dev/null
  fi
  rm -f "$log"
}
trap cleanup EXIT
# Stops the step before the tests run: one failure, the service log shown.
setup_failed() {
  echo "browser: $1"
  cat "$log"
  echo "browser: 0 passed, 1 failed, 0 skipped"
  exit 1
}

# The answer service the ask page relays to: a fake that answers by markers
# in the question (see the file).
fake_port=$(free_port)
node tests/browser/fake_answer.mjs "$fake_port" 2>>"$log" &
fake_pid=$!
wait_port "$fake_port"

port=$(free_port)
DATABASE_URL=$VELDRIN_TEST_SERVICE_DSN PORT=$port FLASK_URL="http://127.0.0.1:$fake_port" "$dir/veldrin" 2>>"$log" &
pid=$!
wait_port "$port"

# The bundled answer service, and the service relaying to it.
answer_port=$(free_port)
DATABASE_URL=$VELDRIN_TEST_SERVICE_DSN PORT=$answer_port "$dir/veldrin-answer" 2>>"$log" &
answer_pid=$!
wait_port "$answer_port"
bundled_port=$(free_port)
DATABASE_URL=$VELDRIN_TEST_SERVICE_DSN PORT=$bundled_port FLASK_URL="http://127.0.0.1:$answer_port" "$dir/veldrin" 2>>"$log" &
bundled_pid=$!
wait_port "$bundled_port"

# The instance with an account, on a database of its own: the database of
# the test DSN's server named anew, the account added before the service
# starts (so that its first page already knows accounts exist).
signin_db=veldrin_signin_$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
psql -X -q -v ON_ERROR_STOP=1 "$VELDRIN_TEST_SERVICE_DSN" -c "CREATE DATABASE $signin_db" >/dev/null 2>>"$log" ||
  { signin_db=; setup_failed "cannot create the sign-in instance's database"; }
case $VELDRIN_TEST_SERVICE_DSN in
  postgres://* | postgresql://*)
    signin_dsn=$(sed -E "s#^(postgres(ql)?://[^/?]*)(/[^?]*)?#\1/$signin_db#" <<<"$VELDRIN_TEST_SERVICE_DSN") ;;
  *) signin_dsn="$VELDRIN_TEST_SERVICE_DSN dbname=$signin_db" ;;
esac
signin_name=editor
signin_password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$signin_password" | DATABASE_URL=$signin_dsn "$dir/veldrin-admin" user add "$signin_name" 2>>"$log" ||
  setup_failed "cannot add the sign-in instance's account"
signin_port=$(free_port)
DATABASE_URL=$signin_dsn PORT=$signin_port FLASK_URL="http://127.0.0.1:$fake_port" "$dir/veldrin" 2>>"$log" &
signin_pid=$!
wait_port "$signin_port" || setup_failed "the sign-in instance did not start"

out=$(mktemp)
(cd tests/browser && VELDRIN_BASE_URL="http://127.0.0.1:$port" VELDRIN_ANSWER_URL="http://127.0.0.1:$fake_port" \
  VELDRIN_BUNDLED_URL="http://127.0.0.1:$bundled_port" VELDRIN_SIGNIN_BASE_URL="http://127.0.0.1:$signin_port" \
  VELDRIN_SIGNIN_NAME="$signin_name" VELDRIN_SIGNIN_PASSWORD="$signin_password" node --test) 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
# node's closing counts: "# pass N", "# fail N", "# cancelled N", "# skipped N", "# todo N".
count() { sed -n "s/^# $1 \([0-9]*\)\$/\1/p" "$out" | tail -1; }
pass=$(count pass)
fail=$(count fail)
cancelled=$(count cancelled)
skipped=$(count skipped)
todo=$(count todo)
rm -f "$out"
# No counts at all: the runner itself failed.
pass=${pass:-0}
fail=$((${fail:-1} + ${cancelled:-0}))
skipped=$((${skipped:-0} + ${todo:-0}))
if [ $rc -ne 0 ]; then
  echo "-- service log:"
  cat "$log"
fi
if [ "$skipped" -gt 0 ] && [ "$(skip_status)" -ne 0 ]; then
  echo "browser: tests skipped under CI"
  rc=1
fi
echo "browser: $pass passed, $fail failed, $skipped skipped"
exit $rc

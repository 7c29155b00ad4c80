#!/usr/bin/env bash
# The service and the answer service through PgBouncer in transaction
# pooling mode, with each way of sending statements.
#
#   tests/stress/pgbouncer.sh [seconds]    (default 5 s of load per mode)
#
# PgBouncer (Debian's, 1.18) hands each transaction to whichever server
# connection is free, so a statement prepared on one server connection is
# unknown on the next. It is given 2 server connections for the service's 4
# (and the answer service's), so that transactions keep changing connection.
# For each of default_query_exec_mode=exec, simple_protocol and the default
# cache_statement, the script starts both executables against PgBouncer and
# then, under wrk load on the list page and a search, saves, edits and
# deletes pairs and asks the answer service; it counts the replies that
# failed. exec and simple_protocol must have none; cache_statement is shown
# for contrast (its failures are expected through this pooler). Loopback
# only, in a temporary folder; not part of ./test.sh.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
secs=${1:-5}
bin=$PWD/build/veldrin
answer=$PWD/build/veldrin-answer
[ -x "$bin" ] && [ -x "$answer" ] || { echo "build first (scripts/build.sh release)" >&2; exit 1; }

scripts/install.sh wrk curl pgbouncer

source bench/common.sh
bench_work pgbouncer
source scripts/cluster_lib.sh
apid=""
cleanup() {
  [ -n "$apid" ] && kill "$apid" 2>/dev/null || true
  [ -f "$work/bouncer/pgbouncer.pid" ] && kill "$(cat "$work/bouncer/pgbouncer.pid")" 2>/dev/null || true
  stop_all
}
trap cleanup EXIT

start_bench_cluster veldrin
psql=(/usr/lib/postgresql/15/bin/psql -X -q -h 127.0.0.1 -p "$pgport" -U postgres -d veldrin)
"${psql[@]}" -f migrations/001_init.sql >/dev/null 2>&1 || true
"${psql[@]}" -c "INSERT INTO qa_pairs(question, answer)
  SELECT 'Question ' || i || ' about billing', 'Answer ' || i FROM generate_series(1, 300) i" >/dev/null

bport=$(free_port)
cl_start_pgbouncer "$work/bouncer" "$bport" "$pgport" 2

cat >"$work/list.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  if n % 2 == 0 then return wrk.format("GET", "/qa?page=2&sort=question_asc") end
  return wrk.format("GET", "/qa?search=billing&page=" .. (n % 5 + 1))
end
LUA

# Runs one mode; prints its line and returns the number of failures.
run_mode() {  # MODE
  local mode=$1 dsn vport aport failed=0 code id
  dsn="postgres://postgres@127.0.0.1:$bport/veldrin?sslmode=disable&pool_max_conns=4&default_query_exec_mode=$mode"
  vport=$(free_port)
  aport=$(free_port)
  PORT=$vport DATABASE_URL=$dsn FLASK_URL="http://127.0.0.1:$aport" "$bin" 2>"$work/veldrin-$mode.log" >/dev/null &
  vpid=$!
  PORT=$aport DATABASE_URL=$dsn "$answer" 2>"$work/answer-$mode.log" >/dev/null &
  apid=$!
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$vport/" && curl -sf -o /dev/null "http://127.0.0.1:$aport/healthz" && break
    sleep 0.1
  done
  wrk -t1 -c16 -d"${secs}s" -s "$work/list.lua" "http://127.0.0.1:$vport" >"$work/wrk-$mode.txt" &
  local wpid=$!
  local t_end=$(($(date +%s) + secs - 1))
  local ops=0
  while [ "$(date +%s)" -lt "$t_end" ]; do
    ops=$((ops + 1))
    code=$(curl -s -o /dev/null -w '%{http_code}' -X POST --data "question=Pooled+$mode+$ops&answer=Through+the+pooler" \
      "http://127.0.0.1:$vport/qa/create")
    [ "$code" = 303 ] || failed=$((failed + 1))
    id=$("${psql[@]}" -tA -c "SELECT id FROM qa_pairs WHERE question = 'Pooled $mode $ops'")
    if [ -n "$id" ]; then
      code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$vport/qa/edit?id=$id")
      [ "$code" = 200 ] || failed=$((failed + 1))
      code=$(curl -s -o /dev/null -w '%{http_code}' -X POST --data "question=Pooled+$mode+$ops+edited&answer=Edited" \
        "http://127.0.0.1:$vport/qa/edit?id=$id")
      [ "$code" = 303 ] || failed=$((failed + 1))
      code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$vport/qa/delete?id=$id")
      [ "$code" = 303 ] || failed=$((failed + 1))
    fi
    code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
      --data '{"question":"how do I pay my billing question 12"}' "http://127.0.0.1:$vport/api/ask")
    [ "$code" = 200 ] || failed=$((failed + 1))
  done
  wait "$wpid"
  local requests non2xx
  requests=$(awk '/requests in/ {print $1}' "$work/wrk-$mode.txt")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/wrk-$mode.txt")
  non2xx=${non2xx:-0}
  kill "$vpid" "$apid" 2>/dev/null || true
  wait "$vpid" "$apid" 2>/dev/null || true
  vpid="" apid=""
  printf '%-16s wrk on the list and a search: %s requests, %s failed | %d rounds of save, edit form, edit, delete, ask (relayed to the answer service): %d failed\n' \
    "$mode" "$requests" "$non2xx" "$ops" "$failed"
  return $((non2xx + failed > 0 ? 1 : 0))
}

status=0
for mode in exec simple_protocol; do
  run_mode "$mode" || status=1
done
run_mode cache_statement || echo "cache_statement: failures through a transaction pooler, as expected (for contrast only)"
echo "load average at the end: $(loadavg)"
[ "$status" = 0 ] && echo "pgbouncer: passed (exec and simple_protocol)" || fail "exec or simple_protocol failed through PgBouncer"

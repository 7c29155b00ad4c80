#!/usr/bin/env bash
# PostgreSQL stopped and started again while 64 clients load the list page.
#
#   tests/stress/pg_restart.sh [seconds]    (default 30 s of load)
#
# wrk (64 connections) loads /qa for the whole run; a quarter of the way in
# the database is stopped (fast shutdown), and half-way it is started again.
# While it is down the page fails with 500; from the restart on, the time
# until /qa answers 200 again is measured (it must within 5 s). At the end
# the service must still run, hold no more connections to the database than
# its pool allows (pool_max_conns=4) and no more descriptors besides those
# connections than it held before the stop.
set -euo pipefail
shopt -s inherit_errexit
name=pg_restart
secs=${1:-30}
cd "$(dirname "$0")/../.."
source tests/stress/lib.sh

start_cluster_with_pairs 500
start_service "pool_max_conns=4"

cat >"$work/count.lua" <<'LUA'
statuses = {}
local threads = {}
setup = function(thread) table.insert(threads, thread) end
response = function(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end
done = function(summary, latency, requests)
  local all = {}
  for _, t in ipairs(threads) do
    for s, n in pairs(t:get("statuses")) do all[s] = (all[s] or 0) + n end
  end
  for s, n in pairs(all) do io.write(string.format("status %d: %d\n", s, n)) end
end
LUA
# Warm up so that the pool is full, then take the figures to come back to.
wrk -t1 -c64 -d2s "http://127.0.0.1:$vport/qa" >/dev/null
fds_before=$(settled_fds 2 fds_besides_db)
conns_before=$(pg_conns)
echo "before: $fds_before descriptors besides $conns_before connections to the database"

wrk -t2 -c64 -d"${secs}s" -s "$work/count.lua" "http://127.0.0.1:$vport/qa?page=2" >"$work/wrk.txt" &
wpid=$!
extra_pids+=("$wpid")
quarter=$(awk -v s="$secs" 'BEGIN { print s / 4 }')
sleep "$quarter"
scripts/pg_cluster.sh stop "$work/pg" >/dev/null
echo "database stopped at $(date +%T)"
sleep 1
down_status=$(status_of /qa)
down_body=$(curl -s -m 5 "http://127.0.0.1:$vport/qa" || true)
sleep "$(awk -v s="$quarter" 'BEGIN { print s - 1 }')"
PG_CLUSTER_FAST=1 scripts/pg_cluster.sh start "$work/pg" "$pgport" >/dev/null
t0=$(date +%s.%N)
echo "database started again at $(date +%T)"
recovered=""
for _ in $(seq 1 200); do
  if [ "$(status_of /qa)" = 200 ]; then recovered=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'); break; fi
  sleep 0.05
done
wait "$wpid"
grep -E "requests in|Socket errors|^status" "$work/wrk.txt" | sed 's/^/  wrk: /'
ok=$(awk '/^status 200:/ {print $3}' "$work/wrk.txt")
e500=$(awk '/^status 500:/ {print $3}' "$work/wrk.txt")
other=$(awk '/^status / && $2 != "200:" && $2 != "500:" {n += $3} END {print n + 0}' "$work/wrk.txt")
after_ok=0
for _ in $(seq 1 20); do [ "$(status_of /qa)" = 200 ] && after_ok=$((after_ok + 1)); done
fds_after=$(settled_fds 3 fds_besides_db)
conns_after=$(pg_conns)
echo "while down: GET /qa answered $down_status: $down_body"
echo "load: ${ok:-0} x 200, ${e500:-0} x 500, $other other; recovery: 200 again ${recovered:-never} s after the restart;" \
  "after: $after_ok/20 x 200, $fds_after descriptors besides $conns_after connections to the database"
check [ "${e500:-0}" -gt 0 ] -- "errors while the database was down (500s counted)"
check [ "$down_status" = 500 ] -- "the list page answers 500 while the database is down"
check [ "$other" = 0 ] -- "no status but 200 and 500"
check [ -n "$recovered" ] -- "the list page answers 200 again after the restart"
check le "${recovered:-99}" 5 -- "recovered within 5 s"
check [ "$after_ok" = 20 ] -- "every request after the recovery answered 200"
check le "$conns_after" 4 -- "connections to the database ($conns_after) within pool_max_conns (4)"
# The pool may hold fewer or more of its connections at either moment: the
# descriptors besides them must be back to their number.
check le "$fds_after" "$fds_before" -- \
  "descriptors besides the database connections back to the level before ($fds_after <= $fds_before)"
finish

#!/usr/bin/env bash
# More callers than connections: 64 clients on the list page of a service
# whose pool holds 2 connections, while another session keeps taking an
# exclusive lock on the table for 7 s at a time (1 s free in between), so
# that the page's statement waits on it.
#
#   tests/stress/pool_exhaustion.sh [seconds]    (default 30 s)
#
# Every request must be answered within its 5 s deadline (a reply within
# 6 s, allowing for a busy machine): 200, or 500 with the deadline's text
# ("context deadline exceeded", or "timeout: context deadline exceeded" for
# a statement cut short); none may hang (a client gives up after 20 s).
# Afterwards the service holds at most 2 connections, none still busy
# with an abandoned statement, and the page answers 200 at once.
set -euo pipefail
shopt -s inherit_errexit
name=pool_exhaustion
secs=${1:-30}
cd "$(dirname "$0")/../.."
source tests/stress/lib.sh

start_cluster_with_pairs 2000
start_service "pool_max_conns=2"

# The lock holder: one psql session for the whole run.
holder_rounds=$(awk -v s="$secs" 'BEGIN { print int(s / 8) + 1 }')
{
  for _ in $(seq 1 "$holder_rounds"); do
    echo "BEGIN; LOCK TABLE qa_pairs IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(7); COMMIT; SELECT pg_sleep(1);"
  done
} | PGAPPNAME=lock_holder "${psql[@]}" >/dev/null &
extra_pids+=("$!")
hpid=$!

"${clients[@]}" load --port "$vport" --clients 64 --secs "$secs" \
  --path "/qa?search=Question+1" --path "/qa?page=3" --path "/qa?sort=question_asc" | tee "$work/load.txt" | sed 's/^/  client: /'
kill "$hpid" 2>/dev/null || true
wait "$hpid" 2>/dev/null || true
sleep 1
# The lock holder's session is not counted: killing psql does not end a
# backend sleeping in pg_sleep until it next talks to its client.
busy=$(sql "SELECT count(*) FROM pg_stat_activity WHERE datname = 'veldrin' AND backend_type = 'client backend'
            AND pid <> pg_backend_pid() AND state <> 'idle' AND application_name <> 'lock_holder'")
conns=$(pg_conns)
after=$(status_of /qa)

max_ms=$(figure "$work/load.txt" max_ms)
ok=$(figure "$work/load.txt" status_200)
e500=$(figure "$work/load.txt" status_500)
other=$(awk '/^status_/ && $1 != "status_200:" && $1 != "status_500:" {n += $2} END {print n + 0}' "$work/load.txt")
# 500 replies whose text is not the deadline's.
wrong500=$(awk '/^body: 500 / && !/context deadline exceeded/ {n++} END {print n + 0}' "$work/load.txt")
echo "replies: ${ok:-0} x 200, ${e500:-0} x 500 (deadline), slowest $max_ms ms; afterwards $conns connections, $busy busy, GET /qa $after"
check [ "${e500:-0}" -gt 0 ] -- "callers beyond the pool were turned away at their deadline (500s seen)"
check [ "${ok:-0}" -gt 0 ] -- "and others were served (200s seen)"
check [ "$other" = 0 ] -- "no other status"
check [ "$wrong500" = 0 ] -- "every 500 carries the deadline's text"
check le "$max_ms" 6000 -- "every reply within 6 s (slowest $max_ms ms)"
check [ "$(figure "$work/load.txt" hung)" = 0 ] -- "no request hung"
check [ "$(figure "$work/load.txt" errors)" = 0 ] -- "no connection failed"
check le "$conns" 2 -- "at most 2 connections to the database afterwards ($conns)"
check [ "$busy" = 0 ] -- "no statement left running afterwards"
check [ "$after" = 200 ] -- "the list page answers 200 afterwards"
finish

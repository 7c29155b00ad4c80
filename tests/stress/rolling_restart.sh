#!/usr/bin/env bash
# Rolling restart under load: two instances of the service behind nginx, each
# stopped with SIGTERM and started again in turn while wrk loads the pages
# and saves new pairs through nginx; the run passes when no request failed
# and every pair acknowledged is in the table.
#
#   tests/stress/rolling_restart.sh [seconds]    (default 20 s of load)
#
# An instance that gets SIGTERM stops accepting, answers what it has in
# flight and exits 0; nginx sends the next requests to the other instance
# (a refused connection, or a kept-open one closed before a request was
# answered, is retried there: GET is idempotent). Everything runs on loopback
# in a temporary folder and is stopped at the end. Not part of ./test.sh.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
secs=${1:-20}
bin=${VELDRIN_BIN:-$PWD/build/veldrin}
[ -x "$bin" ] || { echo "build $bin first (scripts/build.sh release)" >&2; exit 1; }

scripts/install.sh wrk nginx-light curl

source bench/common.sh
bench_work rolling
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_all
}
trap cleanup EXIT

start_bench_cluster veldrin
dsn="postgres://postgres@127.0.0.1:$pgport/veldrin?sslmode=disable&pool_max_conns=4"
/usr/lib/postgresql/15/bin/psql -X -q -h 127.0.0.1 -p "$pgport" -U postgres -d veldrin \
  -f migrations/001_init.sql >/dev/null 2>&1 || true

ports=("$(free_port)" "$(free_port)")
declare -A inst
start_instance() {  # INDEX
  PORT=${ports[$1]} DATABASE_URL=$dsn "$bin" 2>>"$work/veldrin-$1.log" >/dev/null &
  inst[$1]=$!
  pids+=("${inst[$1]}")
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null "http://127.0.0.1:${ports[$1]}/" && return 0
    sleep 0.05
  done
  fail "instance $1 did not start"
}
start_instance 0
start_instance 1
/usr/lib/postgresql/15/bin/psql -X -q -h 127.0.0.1 -p "$pgport" -U postgres -d veldrin -c \
  "INSERT INTO qa_pairs(question, answer) SELECT 'Question ' || i, 'Answer ' || i FROM generate_series(1, 500) i" >/dev/null

nport=$(free_port)
cat >"$work/nginx.conf" <<NGX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  upstream veldrin {
    server 127.0.0.1:${ports[0]} max_fails=0;
    server 127.0.0.1:${ports[1]} max_fails=0;
    keepalive 32;
  }
  server {
    listen 127.0.0.1:$nport;
    location / {
      proxy_pass http://veldrin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_next_upstream error timeout;
    }
  }
}
NGX
nginx -c "$work/nginx.conf"
sleep 0.3
curl -sf -o /dev/null "http://127.0.0.1:$nport/qa" || fail "nginx does not reach the service"

# The load, through nginx: the list page, the home page, a search, and new
# pairs saved (POST, which nginx does not retry elsewhere once sent: a saving
# cut short by a stopping instance would show as a failure). Replies are
# counted by status: 200 and 303 (a pair saved) are good, anything else is a
# failure; wrk's own socket errors count too.
cat >"$work/mixed.lua" <<'LUA'
local n = 0
good, bad, saved = 0, 0, 0  -- globals: read by done() through thread:get
local threads = {}
setup = function(thread) table.insert(threads, thread) end
request = function()
  n = n + 1
  local k = n % 4
  if k == 0 then return wrk.format("GET", "/qa?page=2&sort=question_asc") end
  if k == 1 then return wrk.format("GET", "/") end
  if k == 2 then return wrk.format("GET", "/qa?search=Question%2012") end
  return wrk.format("POST", "/qa/create", {["Content-Type"] = "application/x-www-form-urlencoded"},
                    "question=Rolling+" .. n .. "&answer=Saved+under+load")
end
response = function(status, headers, body)
  if status == 200 or status == 303 then good = good + 1 else bad = bad + 1 end
  if status == 303 then saved = saved + 1 end
end
done = function(summary, latency, requests)
  local g, b, s = 0, 0, 0
  for _, t in ipairs(threads) do
    g = g + t:get("good"); b = b + t:get("bad"); s = s + t:get("saved")
  end
  io.write(string.format("statuses: %d good, %d bad, %d saved\n", g, b, s))
end
LUA
wrk -t1 -c32 -d"${secs}s" -s "$work/mixed.lua" "http://127.0.0.1:$nport" >"$work/wrk.txt" &
wpid=$!

# Restart each instance in turn, a quarter of the way apart.
step=$(awk -v s="$secs" 'BEGIN { print s / 4 }')
restarts=0
for i in 0 1; do
  sleep "$step"
  kill -TERM "${inst[$i]}"
  t0=$(date +%s.%N)
  rc=0
  wait "${inst[$i]}" || rc=$?
  t1=$(date +%s.%N)
  [ "$rc" = 0 ] || fail "instance $i exited with status $rc after SIGTERM"
  printf 'instance %d: SIGTERM to exit %.2f s, exit status 0\n' "$i" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
  start_instance "$i"
  restarts=$((restarts + 1))
done
wait "$wpid"

requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
read -r good bad saved < <(awk '/^statuses:/ {print $2, $4, $6}' "$work/wrk.txt")
sockerr=$(awk -F'[ ,]+' '/Socket errors/ {print $4 + $6 + $8 + $10}' "$work/wrk.txt")
sockerr=${sockerr:-0}
rows=$(/usr/lib/postgresql/15/bin/psql -X -tA -h 127.0.0.1 -p "$pgport" -U postgres -d veldrin -c \
  "SELECT count(*) FROM qa_pairs WHERE answer = 'Saved under load'")
{ grep -h "received SIGTERM\|stopped" "$work"/veldrin-*.log || true; } | sed "s/^/  log: /"
echo "load: $requests requests in ${secs}s through nginx, $restarts instances restarted one after another;" \
  "$good answered 200/303, $bad other statuses, $sockerr socket errors; $saved pairs acknowledged," \
  "$rows in the table (load average $(loadavg))"
if [ "$bad" != 0 ] || [ "$sockerr" != 0 ]; then
  cat "$work/wrk.txt" >&2
  fail "requests failed during the rolling restart"
fi
[ "$rows" -ge "$saved" ] || fail "$saved pairs acknowledged but only $rows stored"
echo "rolling restart: passed"

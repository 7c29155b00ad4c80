#!/usr/bin/env bash
# Asks in flight: thousands of browsers asking at once while the answer
# service takes 2 s per answer, through the service (POST /api/ask relayed
# by build/veldrin) and through nginx's proxy_pass to the same stand-in, in
# one run.
#
#   bench/slow_ask_bench.sh [N ...]    (default: 2000 5000 8000)
#   env: DELAY_MS (the stand-in's time per answer, default 2000),
#        VELDRIN_BIN (the service binary, default build/veldrin),
#        PROBE_TRACE=1 (also print the five slowest GET / with their start)
#
# The stand-in is bench/slow_answer.mjs (node). The load is
# bench/ask_crowd.mjs: N clients at once, each on a connection of its own,
# each POSTing one question and checking that its own echo comes back. While
# they wait, a prober GETs / on one keep-alive connection every 20 ms (the
# service renders its home page; nginx serves a copy of it as a file).
#
# Each contender and each N gets a fresh server and a fresh stand-in: 20
# asks first (so that one-time set-up is not counted), then the resident
# memory (VmRSS; for nginx, its one worker's) before the crowd, and its peak
# while the crowd waits, sampled every 50 ms. Printed for each: the answers
# that came back right, the memory growth per ask in flight, the wall time
# of the crowd, the most asks the stand-in held at once, GET / p50 and p99
# meanwhile, and the server's CPU time per ask (user and system, from /proc,
# over the crowd). For the service, also the connections to the stand-in: the
# open ones left after the crowd, and how many new ones 1,000 asks made
# after it, 100 at a time (reuse: none needed).
#
# nginx: one worker, access log off, upstream keep-alive (keepalive 64),
# listen backlog 4096 like the service's, otherwise its defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${VELDRIN_BIN:-build/veldrin}
delay=${DELAY_MS:-2000}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(2000 5000 8000)
[ -x "$bin" ] || { echo "build $bin first (scripts/build.sh release)" >&2; exit 1; }

scripts/install.sh nginx-light curl nodejs

source bench/common.sh
bench_work slowask

# Each ask holds two descriptors in the server and one in the crowd and in
# the stand-in: room for the largest crowd and then some, as root may.
most=$(printf '%s\n' "${sizes[@]}" | sort -n | tail -1)
want=$((most * 2 + 1024))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$want" ]; then
  ulimit -Hn "$want" 2>/dev/null || true
fi
ulimit -Sn "$(ulimit -Hn)"
[ "$(ulimit -Sn)" = unlimited ] || [ "$(ulimit -Sn)" -ge "$want" ] ||
  fail "the open-file limit is $(ulimit -Sn); $most asks need $want (run as root, or raise it)"

echo "machine: $(nproc) cores shared by the crowd, the prober, the stand-in and the server;" \
  "load average $(loadavg)"
echo "over the second before starting: $(busy_report)"
echo "stand-in: $delay ms per answer; open-file limit $(ulimit -Sn)"

start_bench_cluster bench
dsn="postgres://postgres@127.0.0.1:$pgport/bench?sslmode=disable"
mkdir -p "$work/html"

fpid=""
start_fake() {
  fport=$(free_port)
  node bench/slow_answer.mjs "$fport" "$delay" 2>"$work/fake.log" &
  fpid=$!
  bench_pids+=("$fpid")
  wait_port "$fport" || { cat "$work/fake.log" >&2; fail "the stand-in did not start"; }
}
stop_fake() { kill "$fpid" 2>/dev/null || true; wait "$fpid" 2>/dev/null || true; }
fake_stat() { curl -sf "http://127.0.0.1:$fport/stats${2:-}" | python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }

start_veldrin() {
  port=$(free_port)
  PORT=$port FLASK_URL="http://127.0.0.1:$fport" DATABASE_URL=$dsn "$bin" 2>"$work/veldrin.log" &
  vpid=$!
  wait_port "$port" || { cat "$work/veldrin.log" >&2; fail "the service did not start"; }
  rss_pid=$vpid
  curl -sf "http://127.0.0.1:$port/" >"$work/html/index.html"
}
stop_veldrin() { kill "$vpid" 2>/dev/null || true; wait "$vpid" 2>/dev/null || true; vpid=""; }

start_nginx_relay() {
  port=$(free_port)
  start_nginx "$port" "worker_processes 1;
worker_rlimit_nofile $want;
events { worker_connections $want; }" <<NGX
  access_log off;
  upstream answer {
    server 127.0.0.1:$fport;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$port backlog=4096;
    location = /api/ask {
      proxy_pass http://answer/generate-answer;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
    location = / {
      root $work/html;
      try_files /index.html =404;
    }
  }
NGX
  rss_pid=$(nginx_workers 1)
}
stop_nginx() {
  local m
  m=$(cat "$work/nginx/nginx.pid")
  kill "$m" 2>/dev/null || true
  while kill -0 "$m" 2>/dev/null; do sleep 0.05; done
}

rss_of() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system ticks
json_field() { python3 -c "import json,sys; print(json.loads(sys.argv[1])['$2'])" "$1"; }

# One measurement against the server on $port (RSS of $rss_pid): prints
# "right wrong failed wall_ms kB_per_ask peak_held p50 p99 cpu_us_per_ask".
measure() {  # N
  local n=$1 crowd probe before peak
  node bench/ask_crowd.mjs crowd "$port" 20 >/dev/null
  fake_stat peak "?reset=1" >/dev/null
  before=$(rss_of "$rss_pid")
  touch "$work/sampling"
  vpid=$rss_pid sample_rss >"$work/rss" &
  local sampler=$!
  mkfifo "$work/probe-in"
  node bench/ask_crowd.mjs probe "$port" <"$work/probe-in" >"$work/probe" 2>"$work/probe.err" &

  local prober=$!
  exec 7>"$work/probe-in"
  local cpu0
  cpu0=$(cpu_of "$rss_pid")
  crowd=$(node bench/ask_crowd.mjs crowd "$port" "$n")
  cpu_us=$(awk -v a="$cpu0" -v b="$(cpu_of "$rss_pid")" -v hz="$(getconf CLK_TCK)" -v n="$n" \
    'BEGIN { printf "%.0f", (b - a) * 1e6 / hz / n }')
  exec 7>&-
  wait "$prober"
  rm -f "$work/sampling" "$work/probe-in"
  wait "$sampler"
  peak=$(cat "$work/rss")
  [ -z "${PROBE_TRACE:-}" ] || sort -k2 -g -r "$work/probe.err" | head -5 | sed 's/^/  slowest GET \/ (start ms, latency ms): /' >&2
  probe=$(cat "$work/probe")
  [ -n "$probe" ] || { cat "$work/probe.err" >&2; fail "the prober ended without its figures"; }
  [ "$(json_field "$crowd" failed)" = 0 ] || echo "  failures: $(json_field "$crowd" failures)" >&2
  echo "$(json_field "$crowd" right) $(json_field "$crowd" wrong) $(json_field "$crowd" failed)" \
    "$(json_field "$crowd" wall_ms) $(awk -v a="$peak" -v b="$before" -v n="$n" 'BEGIN { printf "%.1f", (a - b) / n }')" \
    "$(fake_stat peak) $(json_field "$probe" p50_ms) $(json_field "$probe" p99_ms) $cpu_us"
}

declare -A res
for n in "${sizes[@]}"; do
  echo
  echo "== $n asks at once"
  for who in veldrin nginx; do
    start_fake
    if [ $who = veldrin ]; then start_veldrin; else start_nginx_relay; fi
    res[$who.$n]=$(measure "$n")
    read -r right wrong failed wall kb held p50 p99 cpu_us <<<"${res[$who.$n]}"
    printf '%-8s right %5d/%d (wrong %d, failed %d)  %5.1f KB per ask in flight  wall %.1f s  stand-in held %5d at once  GET / p50 %6.2f ms p99 %7.2f ms  CPU %d us per ask\n' \
      "$who" "$right" "$n" "$wrong" "$failed" "$kb" "$(awk -v w="$wall" 'BEGIN { print w / 1000 }')" "$held" "$p50" "$p99" "$cpu_us"
    if [ $who = veldrin ]; then
      # Connections to the stand-in after the crowd, then 1,000 more asks
      # 100 at a time: how many new connections they needed.
      open_after=$(fake_stat open)
      accepted0=$(fake_stat accepted "?reset=1")
      for _ in $(seq 1 10); do node bench/ask_crowd.mjs crowd "$port" 100 >/dev/null; done
      echo "         connections to the stand-in: $accepted0 opened for the crowd, $open_after open after it;" \
        "1,000 asks after it opened $(fake_stat accepted) new ones"
      stop_veldrin
    else
      if [ "$failed" != 0 ] && [ -s "$work/nginx/error.log" ]; then
        tail -n 3 "$work/nginx/error.log" | sed 's/^/         nginx: /'
      fi
      stop_nginx
    fi
    stop_fake
  done
  read -r _ _ _ _ vk _ _ vp99 _ <<<"${res[veldrin.$n]}"
  read -r _ _ _ _ nk _ _ np99 _ <<<"${res[nginx.$n]}"
  echo "ratio veldrin/nginx: memory per ask $(ratio "$vk" "$nk"), GET / p99 $(ratio "$vp99" "$np99")"
  table_row "memory per ask in flight, $n slow asks (KB)" "<= 10" "$vk" "$nk" "$(ratio "$vk" "$nk")" \
    "$(awk -v a="$vk" 'BEGIN { print (a <= 10) ? "met" : "MISSED" }')"
  table_row "GET / p99 during $n slow asks (ms)" "<= 1.5x nginx" "$vp99" "$np99" "$(ratio "$vp99" "$np99")" \
    "$(awk -v a="$vp99" -v b="$np99" 'BEGIN { print (a <= 1.5 * b) ? "met" : "MISSED" }')"
done
echo
echo "load average at the end: $(loadavg)"

#!/usr/bin/env bash
# The ask relay end to end: POST /api/ask through build/veldrin to a fake
# answer service, against wrk sending the same POST to that service directly,
# in one run.
#
#   bench/ask_bench.sh [rounds]    (default 3 interleaved rounds)
#   env: BENCH_SECONDS (per measurement, default 10), WRK_THREADS (default 1)
#
# The fake answer service is nginx, from a config of its own on a free
# loopback port: one worker, keep-alive on, access log off. It answers
# POST /generate-answer with a fixed small JSON object, and anything else
# (another method, another Content-Type, a body of another length) with an
# error status, which wrk counts as a failure. The service (build/veldrin,
# FLASK_URL pointing at nginx) relays every POST /api/ask to it through its
# one shared outgoing client.
#
# Each round measures, in an order rotating from round to round:
#  1. direct: wrk POSTing {"question":"How do I reset my password?"} to nginx;
#  2. relay:  wrk POSTing the same body to veldrin's /api/ask;
#  3. floor:  wrk GETting /nope from veldrin (a small fixed 404 reply), the
#     server's own rate without any relaying, for reference.
# wrk runs 1 thread and 32 keep-alive connections each time. The medians of
# the rates and the ratio relay/direct are printed, with the service's peak
# resident memory under the relay's load (VmRSS sampled every 50 ms), and the
# CPU time each request costs veldrin, nginx and wrk (from /proc, over each
# measurement): on 2 shared cores, that sum is what bounds each rate.
#
# Connection reuse: nginx numbers every connection it accepts ($connection),
# and a location of the fake service answers that number. Asked just before
# and just after each measurement, it gives the exact count of connections
# opened to nginx meanwhile; during a relay measurement those are the
# relay's own, printed as "N requests over M connections" (N from wrk, M the
# connections open at the start, by `ss`, plus those opened). A snapshot of
# `ss` halfway through shows how many the relay holds open. When wrk stops,
# the relays it leaves in flight are canceled and their connections closed
# (a browser leaving ends its call), so each run reopens most of them.
# nginx's keepalive_requests is raised so that it does not close connections
# after 1,000 requests itself.
#
# The replies of all three (status, Content-Type, body) are checked before
# anything is measured. The machine's load is printed at the start, for each
# round and at the end: 2 cores are shared by wrk, veldrin and nginx.
# Run scripts/build.sh release first.
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(...) ends the script too
cd "$(dirname "$0")/.."
rounds=${1:-3}
secs=${BENCH_SECONDS:-10}
wrk_threads=${WRK_THREADS:-1}
conns=32
bin=build/veldrin
PGBIN=/usr/lib/postgresql/15/bin
question='{"question":"How do I reset my password?"}'
answer='{"answer":"Open Settings, choose Account, then Reset password; a link is sent to your e-mail address."}'
[ -x "$bin" ] || { echo "build $bin first (scripts/build.sh release)" >&2; exit 1; }

scripts/install.sh wrk nginx-light curl iproute2

work=$(mktemp -d /tmp/veldrin-askbench.XXXXXX)
chmod 755 "$work"
vpid=""
cleanup() {
  [ -n "$vpid" ] && kill "$vpid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  [ -d "$work/pg" ] && scripts/pg_cluster.sh stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

source bench/common.sh

echo "machine: $(nproc) cores shared by wrk, veldrin and nginx; load average $(loadavg)"
echo "over the second before starting: $(busy_report)"

# The fake answer service.
nport=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<NGX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 75s;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    location = /generate-answer {
      if (\$request_method != POST) { return 405; }
      if (\$http_content_type != "application/json") { return 415; }
      if (\$http_content_length != "${#question}") { return 400; }
      default_type application/json;
      return 200 '$answer';
    }
    # The number of the connection this request came on.
    location = /connection { default_type text/plain; return 200 "\$connection\n"; }
  }
}
NGX
nginx -p "$work/nginx" -e "$work/nginx-error.log" -c "$work/nginx.conf"
for _ in $(seq 1 50); do curl -s -o /dev/null "http://127.0.0.1:$nport/connection" && break; sleep 0.1; done
nbase="http://127.0.0.1:$nport"

# The service, with a throwaway cluster for its start-up.
start_bench_cluster bench
vport=$(free_port)
PORT=$vport FLASK_URL=$nbase DATABASE_URL="postgres://postgres@127.0.0.1:$pgport/bench?sslmode=disable" \
  "$bin" 2>"$work/veldrin.log" &
vpid=$!
for _ in $(seq 1 100); do curl -sf -o /dev/null "http://127.0.0.1:$vport/" && break; sleep 0.1; done
kill -0 "$vpid" 2>/dev/null || { cat "$work/veldrin.log" >&2; fail "the service did not start"; }
vbase="http://127.0.0.1:$vport"
direct_url="$nbase/generate-answer"
relay_url="$vbase/api/ask"
floor_url="$vbase/nope"

# Checks: the three replies, and the fake service's refusals (so that a
# request of the wrong shape cannot pass unnoticed under wrk).
check() {  # NAME EXPECTED_STATUS EXPECTED_TYPE EXPECTED_BODY, then curl's arguments
  local name=$1 status=$2 type=$3 body=$4 got
  shift 4
  got=$(curl -s -o "$work/reply" -w '%{http_code} %{content_type}' "$@")
  [ "$got" = "$status $type" ] || fail "$name: expected \"$status $type\", got \"$got\""
  [ "$(cat "$work/reply")" = "$body" ] || fail "$name: unexpected body: $(head -c 300 "$work/reply")"
}
json=(-H 'Content-Type: application/json' --data-binary "$question")
check "direct POST" 200 application/json "$answer" "${json[@]}" "$direct_url"
check "relay POST /api/ask" 200 application/json "$answer" "${json[@]}" "$relay_url"
check "floor GET /nope" 404 "text/plain; charset=utf-8" "404 page not found" "$floor_url"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$direct_url")" = 405 ] || fail "the fake service takes GET"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: text/plain' --data-binary "$question" \
  "$direct_url")" = 415 ] || fail "the fake service takes another Content-Type"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data-binary '{}' \
  "$direct_url")" = 400 ] || fail "the fake service takes another body"
echo "checked: direct and relay 200 application/json with the same $((${#answer})) bytes;" \
  "GET /nope 404; the fake service refuses GET, other types and other bodies"

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$question'
wrk.headers["Content-Type"] = "application/json"
LUA

hz=$(getconf CLK_TCK)
nworker=$(cat "/proc/$(cat "$work/nginx.pid")/task/$(cat "$work/nginx.pid")/children")
[[ $nworker =~ ^[0-9]+\ ?$ ]] || fail "expected one nginx worker, found: $nworker"
nworker=${nworker% }

# The number nginx gave to the connection this request came on (curl's own).
connection_number() { curl -sf "$nbase/connection"; }
# Connections to nginx that the service holds open now.
held_connections() {
  ss -tnpH state established "( dport = :$nport )" | grep -c "pid=$vpid," || true
}

# "RATE REQUESTS CONNECTIONS" from wrk; fails on socket errors and on any
# reply other than 2xx (other than 404 with `404`, where every reply must be).
run_wrk() {  # URL SECONDS [404] [wrk's arguments]
  local url=$1 s=$2 want=2xx out total bad p0 p1
  shift 2
  if [ "${1:-}" = 404 ]; then want=404; shift; fi
  p0=$(connection_number)
  out=$(wrk -t"$wrk_threads" -c"$conns" -d"${s}s" "$@" "$url")
  p1=$(connection_number)
  total=$(awk '/ requests in / {print $1}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  if grep -q 'Socket errors' <<<"$out" || [ -z "$total" ] ||
    { [ "$want" = 2xx ] && [ -n "$bad" ]; } || { [ "$want" = 404 ] && [ "${bad:-0}" != "$total" ]; }; then
    echo "$out" >&2
    fail "wrk saw failed requests on $url"
  fi
  awk -v t="$total" -v c=$((p1 - p0 - 1)) '/Requests\/sec/ {print $2, t, c; found = 1} END {exit !found}' <<<"$out" ||
    fail "no rate from wrk: $out"
}
# CPU ticks used so far: "VELDRIN NGINX CHILDREN", the last being those of
# the waited-for children of the shell SHELL_PID (in run_service: wrk, with
# the two curl calls and the text tools around it, a few ticks at most).
cpu_ticks() {  # SHELL_PID
  local v n c
  v=$(awk '{print $14 + $15}' "/proc/$vpid/stat")
  n=$(awk '{print $14 + $15}' "/proc/$nworker/stat")
  c=$(awk '{sub(/.*\) /, ""); print $14 + $15}' "/proc/$1/stat")
  echo "$v $n $c"
}
# run_wrk's figures, then the peak VmRSS, the connections to nginx the service
# holds at the start and halfway, and the CPU time per request (microseconds)
# of veldrin, nginx and wrk.
run_service() {  # NAME URL [404] [wrk's arguments]
  local name=$1 url=$2 held0 t0 t1 me=$BASHPID
  shift 2
  held0=$(held_connections)
  touch "$work/sampling"
  sample_rss >"$work/rss.$name" &
  local sampler=$!
  { sleep "$(awk -v s="$secs" 'BEGIN {print s / 2}')"; held_connections >"$work/held.$name"; } &
  local snap=$! out
  t0=$(cpu_ticks "$me")
  out=$(run_wrk "$url" "$secs" "$@")
  t1=$(cpu_ticks "$me")
  rm -f "$work/sampling"
  wait "$sampler" "$snap"
  echo "$out $(cat "$work/rss.$name") $held0 $(cat "$work/held.$name")" \
    "$(awk -v a="$t0" -v b="$t1" -v n="${out#* }" -v hz="$hz" 'BEGIN {
      split(a, x, " "); split(b, y, " "); split(n, r, " ")
      for (i = 1; i <= 3; i++) printf "%s%.1f", (i > 1 ? " " : ""), (y[i] - x[i]) * 1e6 / hz / r[1] }')"
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
  print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { printf '%s\n' "$@" | sort -g | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# "V + N + W = T" from "V,N,W".
cpu_text() { awk -v c="$1" 'BEGIN { split(c, x, ","); printf "%.1f + %.1f + %.1f = %.1f", x[1], x[2], x[3], x[1] + x[2] + x[3] }'; }
# The median of each part of "V,N,W" entries, as "V,N,W".
cpu_median() {
  local i parts=() column
  for i in 1 2 3; do
    mapfile -t column < <(printf '%s\n' "$@" | cut -d, -f"$i")
    parts+=("$(median "${column[@]}")")
  done
  (IFS=,; echo "${parts[*]}")
}
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Warm-up: the relay's connections to nginx opened, allocator pools grown.
run_wrk "$direct_url" 2 -s "$work/post.lua" >/dev/null
[ "$(held_connections)" = 1 ] || fail "the service should hold the one connection of the checks"
read -r _ w_n w_c < <(run_wrk "$relay_url" 2 -s "$work/post.lua")
echo "warm-up through the relay: $w_n requests over $((w_c + 1)) connections to nginx" \
  "($w_c opened, 1 kept from the checks); $(held_connections) open after wrk left (a call in flight" \
  "when wrk stops is canceled, and its connection closed)"
run_wrk "$floor_url" 2 404 >/dev/null
idle_rss=$(awk '/^VmRSS/ {print $2}' "/proc/$vpid/status")

echo "== $rounds interleaved rounds, ${secs}s per measurement; wrk: $wrk_threads thread(s), $conns keep-alive" \
  "connections; nginx: 1 worker; veldrin: $(nproc) threads and its client's thread"
names=(direct relay floor)
declare -A rate cpu
for n in "${names[@]}"; do rate[$n]=""; cpu[$n]=""; done
rss_relay=""
reuse=()
for r in $(seq 1 "$rounds"); do
  declare -A got=()
  for i in 0 1 2; do
    n=${names[$(((r - 1 + i) % 3))]}
    case $n in
      direct) out=$(run_service direct "$direct_url" -s "$work/post.lua") ;;
      relay) out=$(run_service relay "$relay_url" -s "$work/post.lua") ;;
      floor) out=$(run_service floor "$floor_url" 404) ;;
    esac
    got[$n]=$out
  done
  read -r d_rate d_n d_c _ _ _ d_cpu_v d_cpu_n d_cpu_w <<<"${got[direct]}"
  read -r v_rate v_n v_c v_rss v_held0 v_held v_cpu_v v_cpu_n v_cpu_w <<<"${got[relay]}"
  read -r f_rate _ _ _ _ _ f_cpu_v f_cpu_n f_cpu_w <<<"${got[floor]}"
  cpu[direct]+=" $d_cpu_v,$d_cpu_n,$d_cpu_w"
  cpu[relay]+=" $v_cpu_v,$v_cpu_n,$v_cpu_w"
  cpu[floor]+=" $f_cpu_v,$f_cpu_n,$f_cpu_w"
  rate[direct]+=" $d_rate"
  rate[relay]+=" $v_rate"
  rate[floor]+=" $f_rate"
  rss_relay+=" $v_rss"
  reuse+=("$v_n requests over $((v_held0 + v_c)) connections ($v_held0 open at the start, $v_c opened, $v_held open halfway)")
  printf 'round %d (first: %-6s) direct %9.1f  relay %9.1f  floor %9.1f req/s  relay/direct %s  relay/floor %s\n' \
    "$r" "${names[$(((r - 1) % 3))]}" "$d_rate" "$v_rate" "$f_rate" "$(ratio "$v_rate" "$d_rate")" \
    "$(ratio "$v_rate" "$f_rate")"
  printf '        relay to nginx: %s; wrk direct: %s requests over %s connections (its 32 and its address test); peak VmRSS %s MB  (load %s)\n' \
    "${reuse[-1]}" "$d_n" "$d_c" "$(mb "$v_rss")" "$(loadavg)"
  printf '        CPU per request (us, veldrin + nginx + wrk): direct %s, relay %s, floor %s\n' \
    "$(cpu_text "$d_cpu_v,$d_cpu_n,$d_cpu_w")" "$(cpu_text "$v_cpu_v,$v_cpu_n,$v_cpu_w")" \
    "$(cpu_text "$f_cpu_v,$f_cpu_n,$f_cpu_w")"
  unset got
done

# shellcheck disable=SC2086 # the lists are space-separated numbers
{
  d=$(median ${rate[direct]})
  v=$(median ${rate[relay]})
  f=$(median ${rate[floor]})
  peak=$(maximum $rss_relay)
}
echo "== medians of $rounds rounds"
printf '%-52s %9.1f req/s\n' "direct to the fake service (POST /generate-answer)" "$d"
printf '%-52s %9.1f req/s\n' "through the relay (POST /api/ask)" "$v"
printf '%-52s %9.1f req/s\n' "veldrin's floor (GET /nope, 404, no relaying)" "$f"
printf 'relay/direct %s (target >= 0.9): %s;  relay/floor %s\n' "$(ratio "$v" "$d")" \
  "$(awk -v a="$v" -v b="$d" 'BEGIN { print ((a / b >= 0.9) ? "met" : "MISSED") }')" "$(ratio "$v" "$f")"
# shellcheck disable=SC2086
printf 'CPU per request (us; medians; veldrin + nginx + wrk): direct %s; relay %s; floor %s\n' \
  "$(cpu_text "$(cpu_median ${cpu[direct]})")" "$(cpu_text "$(cpu_median ${cpu[relay]})")" \
  "$(cpu_text "$(cpu_median ${cpu[floor]})")"
echo "connections from the relay to nginx:"
for r in $(seq 1 "$rounds"); do echo "  round $r: ${reuse[$((r - 1))]}"; done
awk -v p="$peak" -v i="$idle_rss" -v hwm="$(awk '/^VmHWM/ {print $2}' "/proc/$vpid/status")" 'BEGIN {
  printf "service resident memory: peak under the relay'"'"'s load %.1f MB (idle after warm-up %.1f MB; VmHWM since start %.1f MB), target under 30 MB: %s\n",
    p / 1024, i / 1024, hwm / 1024, (p < 30 * 1024) ? "met" : "MISSED" }'
echo "load average at the end: $(loadavg)"

#!/usr/bin/env bash
# The ask relay end to end: POST /api/ask through build/veldrin to a fake
# answer service, against wrk sending the same POST to that service directly,
# in one run, for two fake services:
#  - node: tests/browser/fake_answer.mjs, the fake the browser tests relay to,
#    started the way scripts/browser_tests.sh starts it, with keep-alive on
#    (FAKE_ANSWER_KEEP_ALIVE=1; the browser tests run it with every reply
#    closing its connection). It answers {"question":"Q"} with 200
#    {"answer":"Echo: Q"}, a body without a question with 400, and anything
#    but POST /generate-answer with 404. This is the measure the target
#    names: relay/direct >= 0.9.
#  - nginx: one worker, keep-alive on, access log off, a fixed small JSON
#    reply; anything else (another method, another Content-Type, a body of
#    another length) gets an error status. A second reference: nginx answers
#    a static reply for far less CPU than any relay costs, so on 2 shared
#    cores this ratio stays well below the first.
# One service process per fake (build/veldrin, FLASK_URL pointing at it)
# relays every POST /api/ask through its one shared outgoing client; only
# the one measured is loaded.
#
#   bench/ask_bench.sh [rounds]    (default 3 interleaved rounds)
#   env: BENCH_SECONDS (per measurement, default 8), WRK_THREADS (default 1),
#        VELDRIN_BIN (the service binary, default build/veldrin)
#
# Each round measures, in an order rotating from round to round:
#  1. node direct:  wrk POSTing {"question":"How do I reset my password?"} to
#     the node fake;
#  2. node relay:   wrk POSTing the same body to /api/ask of the service that
#     relays to the node fake;
#  3. nginx direct and 4. nginx relay: the same with nginx;
#  5. floor:        wrk GETting /nope from the first service (a small fixed
#     404 reply), the server's own rate without any relaying, for reference.
# wrk runs 1 thread and 32 keep-alive connections each time. The medians of
# the rates and the ratios relay/direct are printed, with each service's peak
# resident memory under the relay's load (VmRSS sampled every 50 ms), and the
# CPU time each request costs the service, the fake and wrk (from /proc, over
# each measurement): on 2 shared cores, that sum is what bounds each rate.
#
# Connection reuse: each fake counts the connections it accepts (node: GET
# /connections; nginx: $connection, the number of the connection a request
# came on, answered at /connection). Asked just before and just after each
# measurement, it gives the exact count of connections opened to it
# meanwhile; during a relay measurement those are the relay's own, printed as
# "N requests over M connections" (N from wrk and, for node, the fake's own
# count of answers; M the connections open at the start, by `ss`, plus those
# opened). A snapshot of `ss` halfway through shows how many the relay holds
# open. When wrk stops, a relay it leaves in flight is canceled and its
# connection closed (a browser leaving ends its call), unless the call ends
# first: so a run may reopen some connections. nginx's keepalive_requests is
# raised so that it does not close connections after 1,000 requests itself.
#
# The replies of all of them (status, Content-Type, body) are checked before
# anything is measured. The machine's load is printed at the start, for each
# round and at the end: 2 cores are shared by wrk, the service and the fake.
# Run scripts/build.sh release first.
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(...) ends the script too
cd "$(dirname "$0")/.."
rounds=${1:-3}
secs=${BENCH_SECONDS:-8}
wrk_threads=${WRK_THREADS:-1}
conns=32
bin=${VELDRIN_BIN:-build/veldrin}  # another build of the service, to compare
question='{"question":"How do I reset my password?"}'
answer='{"answer":"Open Settings, choose Account, then Reset password; a link is sent to your e-mail address."}'
echoed='{"answer":"Echo: How do I reset my password?"}'
[ -x "$bin" ] || { echo "build $bin first (scripts/build.sh release)" >&2; exit 1; }

scripts/install.sh wrk nginx-light curl iproute2

source bench/common.sh
bench_work askbench

echo "machine: $(nproc) cores shared by wrk, veldrin and the fake services; load average $(loadavg)"
echo "over the second before starting: $(busy_report)"

# The node fake, as scripts/browser_tests.sh starts it, keep-alive on.
jport=$(free_port)
FAKE_ANSWER_KEEP_ALIVE=1 node tests/browser/fake_answer.mjs "$jport" 2>"$work/node.log" &
jpid=$!
bench_pids+=("$jpid")
jbase="http://127.0.0.1:$jport"
for _ in $(seq 1 50); do curl -sf -o /dev/null "$jbase/connections" && break; sleep 0.1; done
kill -0 "$jpid" 2>/dev/null || { cat "$work/node.log" >&2; fail "the node fake did not start"; }

# The nginx fake.
nport=$(free_port)
start_nginx "$nport" "worker_processes 1;
events { worker_connections 1024; }" <<NGX
  access_log off;
  keepalive_timeout 75s;
  keepalive_requests 1000000;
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
NGX
nbase="http://127.0.0.1:$nport"

# The services, one per fake, with a throwaway cluster for their start-up.
start_bench_cluster bench
declare -A vpids vbases fakebase fakepid
start_service() {  # NAME FAKE_BASE
  local port
  port=$(free_port)
  PORT=$port FLASK_URL=$2 DATABASE_URL="postgres://postgres@127.0.0.1:$pgport/bench?sslmode=disable" \
    "$bin" 2>"$work/veldrin-$1.log" &
  vpids[$1]=$!
  bench_pids+=("$!")
  vbases[$1]="http://127.0.0.1:$port"
  fakebase[$1]=$2
  for _ in $(seq 1 100); do curl -sf -o /dev/null "${vbases[$1]}/" && break; sleep 0.1; done
  kill -0 "${vpids[$1]}" 2>/dev/null || { cat "$work/veldrin-$1.log" >&2; fail "the service for $1 did not start"; }
}
start_service node "$jbase"
start_service nginx "$nbase"
fakepid[node]=$jpid
fakepid[nginx]=$(nginx_workers 1)

# Checks: the replies of both fakes and both relays, the floor, and the
# fakes' refusals (so that a request of the wrong shape cannot pass
# unnoticed under wrk).
check() {  # NAME EXPECTED_STATUS EXPECTED_TYPE EXPECTED_BODY, then curl's arguments
  local name=$1 status=$2 type=$3 body=$4 got
  shift 4
  got=$(curl -s -o "$work/reply" -w '%{http_code} %{content_type}' "$@")
  [ "$got" = "$status $type" ] || fail "$name: expected \"$status $type\", got \"$got\""
  [ "$(cat "$work/reply")" = "$body" ] || fail "$name: unexpected body: $(head -c 300 "$work/reply")"
}
status_of() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
json=(-H 'Content-Type: application/json' --data-binary "$question")
check "node direct POST" 200 application/json "$echoed" "${json[@]}" "$jbase/generate-answer"
check "node relay POST /api/ask" 200 application/json "$echoed" "${json[@]}" "${vbases[node]}/api/ask"
check "nginx direct POST" 200 application/json "$answer" "${json[@]}" "$nbase/generate-answer"
check "nginx relay POST /api/ask" 200 application/json "$answer" "${json[@]}" "${vbases[nginx]}/api/ask"
check "floor GET /nope" 404 "text/plain; charset=utf-8" "404 page not found" "${vbases[node]}/nope"
[ "$(status_of "$jbase/generate-answer")" = 404 ] || fail "the node fake takes GET"
[ "$(status_of -H 'Content-Type: application/json' --data-binary '{}' "$jbase/generate-answer")" = 400 ] ||
  fail "the node fake takes a body without a question"
[ "$(status_of "$nbase/generate-answer")" = 405 ] || fail "the nginx fake takes GET"
[ "$(status_of -H 'Content-Type: text/plain' --data-binary "$question" "$nbase/generate-answer")" = 415 ] ||
  fail "the nginx fake takes another Content-Type"
[ "$(status_of -H 'Content-Type: application/json' --data-binary '{}' "$nbase/generate-answer")" = 400 ] ||
  fail "the nginx fake takes another body"
echo "checked: direct and relay 200 application/json with the same body, for both fakes; GET /nope 404;" \
  "the fakes refuse GET and bodies of another shape (nginx: other types too)"

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$question'
wrk.headers["Content-Type"] = "application/json"
LUA

hz=$(getconf CLK_TCK)

# The count of connections the fake FAKE accepted so far, this request's own
# (curl's) included.
connection_number() {  # FAKE
  case $1 in
    node) curl -sf "$jbase/connections" ;;
    nginx) curl -sf "$nbase/connection" ;;
  esac
}
# Answers the node fake gave to POST /generate-answer so far.
node_answers() { curl -sf "$jbase/count"; }
# Connections to FAKE that its service holds open now.
held_connections() {  # FAKE
  local port=${fakebase[$1]##*:}
  ss -tnpH state established "( dport = :$port )" | grep -c "pid=${vpids[$1]}," || true
}

# "RATE REQUESTS CONNECTIONS ANSWERS" from wrk and FAKE; fails on socket
# errors and on any reply other than 2xx (other than 404 with `404`, where
# every reply must be). ANSWERS: the node fake's count of answers meanwhile
# ("-" for nginx).
run_wrk() {  # FAKE URL SECONDS [404] [wrk's arguments]
  local fake=$1 url=$2 s=$3 want=2xx out total bad p0 p1 a0=0 a1=0 answers=-
  shift 3
  if [ "${1:-}" = 404 ]; then want=404; shift; fi
  # The count of answers is asked outside the count of connections, whose
  # difference then holds the last of its own asking only.
  [ "$fake" = node ] && a0=$(node_answers)
  p0=$(connection_number "$fake")
  out=$(wrk -t"$wrk_threads" -c"$conns" -d"${s}s" "$@" "$url")
  p1=$(connection_number "$fake")
  [ "$fake" = node ] && { a1=$(node_answers); answers=$((a1 - a0)); }
  total=$(awk '/ requests in / {print $1}' <<<"$out")
  bad=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  if grep -q 'Socket errors' <<<"$out" || [ -z "$total" ] ||
    { [ "$want" = 2xx ] && [ -n "$bad" ]; } || { [ "$want" = 404 ] && [ "${bad:-0}" != "$total" ]; }; then
    echo "$out" >&2
    fail "wrk saw failed requests on $url"
  fi
  awk -v t="$total" -v c=$((p1 - p0 - 1)) -v a="$answers" \
    '/Requests\/sec/ {print $2, t, c, a; found = 1} END {exit !found}' <<<"$out" ||
    fail "no rate from wrk: $out"
}
# CPU ticks used so far: "SERVICE FAKE CHILDREN", the last being those of
# the waited-for children of the shell SHELL_PID (in run_service: wrk, with
# the curl calls and the text tools around it, a few ticks at most).
cpu_ticks() {  # FAKE SHELL_PID
  local v n c
  v=$(awk '{print $14 + $15}' "/proc/${vpids[$1]}/stat")
  n=$(awk '{print $14 + $15}' "/proc/${fakepid[$1]}/stat")
  c=$(awk '{sub(/.*\) /, ""); print $14 + $15}' "/proc/$2/stat")
  echo "$v $n $c"
}
# run_wrk's figures, then the service's peak VmRSS, the connections to the
# fake it holds at the start and halfway, and the CPU time per request
# (microseconds) of the service, the fake and wrk.
run_service() {  # NAME FAKE URL [404] [wrk's arguments]
  local name=$1 fake=$2 url=$3 held0 t0 t1 me=$BASHPID
  shift 3
  held0=$(held_connections "$fake")
  touch "$work/sampling"
  vpid=${vpids[$fake]} sample_rss >"$work/rss.$name" &
  local sampler=$!
  { sleep "$(awk -v s="$secs" 'BEGIN {print s / 2}')"; held_connections "$fake" >"$work/held.$name"; } &
  local snap=$! out
  t0=$(cpu_ticks "$fake" "$me")
  out=$(run_wrk "$fake" "$url" "$secs" "$@")
  t1=$(cpu_ticks "$fake" "$me")
  rm -f "$work/sampling"
  wait "$sampler" "$snap"
  echo "$out $(cat "$work/rss.$name") $held0 $(cat "$work/held.$name")" \
    "$(awk -v a="$t0" -v b="$t1" -v n="${out#* }" -v hz="$hz" 'BEGIN {
      split(a, x, " "); split(b, y, " "); split(n, r, " ")
      for (i = 1; i <= 3; i++) printf "%s%.1f", (i > 1 ? " " : ""), (y[i] - x[i]) * 1e6 / hz / r[1] }')"
}
# "V + F + W = T" from "V,F,W".
cpu_text() { awk -v c="$1" 'BEGIN { split(c, x, ","); printf "%.1f + %.1f + %.1f = %.1f", x[1], x[2], x[3], x[1] + x[2] + x[3] }'; }
# The median of each part of "V,F,W" entries, as "V,F,W".
cpu_median() {
  local i parts=() column
  for i in 1 2 3; do
    mapfile -t column < <(printf '%s\n' "$@" | cut -d, -f"$i")
    parts+=("$(median "${column[@]}")")
  done
  (IFS=,; echo "${parts[*]}")
}
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Warm-up: the relays' connections opened, allocator pools grown.
for f in node nginx; do
  run_wrk "$f" "${fakebase[$f]}/generate-answer" 2 -s "$work/post.lua" >/dev/null
  [ "$(held_connections "$f")" = 1 ] || fail "the $f service should hold the one connection of the checks"
  read -r _ w_n w_c _ < <(run_wrk "$f" "${vbases[$f]}/api/ask" 2 -s "$work/post.lua")
  echo "warm-up through the relay to $f: $w_n requests over $((w_c + 1)) connections ($w_c opened," \
    "1 kept from the checks); $(held_connections "$f") open after wrk left (a call still in flight" \
    "when wrk stops is canceled, and its connection closed)"
done
run_wrk node "${vbases[node]}/nope" 2 404 >/dev/null
declare -A idle_rss
for f in node nginx; do idle_rss[$f]=$(awk '/^VmRSS/ {print $2}' "/proc/${vpids[$f]}/status"); done

echo "== $rounds interleaved rounds, ${secs}s per measurement; wrk: $wrk_threads thread(s), $conns keep-alive" \
  "connections; node fake: 1 process; nginx: 1 worker; each service: $(nproc) threads and its client's thread"
names=(node_direct node_relay nginx_direct nginx_relay floor)
declare -A rate cpu rss reuse
for n in "${names[@]}"; do rate[$n]=""; cpu[$n]=""; done
rss[node]=""
rss[nginx]=""
for r in $(seq 1 "$rounds"); do
  declare -A got=()
  for i in $(seq 0 $((${#names[@]} - 1))); do
    n=${names[$(((r - 1 + i) % ${#names[@]}))]}
    case $n in
      node_direct) out=$(run_service "$n" node "$jbase/generate-answer" -s "$work/post.lua") ;;
      node_relay) out=$(run_service "$n" node "${vbases[node]}/api/ask" -s "$work/post.lua") ;;
      nginx_direct) out=$(run_service "$n" nginx "$nbase/generate-answer" -s "$work/post.lua") ;;
      nginx_relay) out=$(run_service "$n" nginx "${vbases[nginx]}/api/ask" -s "$work/post.lua") ;;
      floor) out=$(run_service "$n" node "${vbases[node]}/nope" 404) ;;
    esac
    got[$n]=$out
  done
  for n in "${names[@]}"; do
    read -r g_rate g_n g_c g_a g_rss g_held0 g_held g_cpu_v g_cpu_f g_cpu_w <<<"${got[$n]}"
    rate[$n]+=" $g_rate"
    cpu[$n]+=" $g_cpu_v,$g_cpu_f,$g_cpu_w"
    case $n in
      *_relay)
        f=${n%_relay}
        rss[$f]+=" $g_rss"
        line="$g_n requests"
        [ "$g_a" != - ] && line+=" ($g_a reached the fake)"
        reuse[$r.$f]="$line over $((g_held0 + g_c)) connections ($g_held0 open at the start, $g_c opened, $g_held open halfway); peak VmRSS $(mb "$g_rss") MB"
        ;;
    esac
  done
  read -r jd _ <<<"${got[node_direct]}"
  read -r jr _ <<<"${got[node_relay]}"
  read -r nd _ <<<"${got[nginx_direct]}"
  read -r nr _ <<<"${got[nginx_relay]}"
  read -r fl _ <<<"${got[floor]}"
  printf 'round %d (first: %-12s) node: direct %8.1f relay %8.1f req/s, relay/direct %s | nginx: direct %8.1f relay %8.1f, relay/direct %s | floor %8.1f  (load %s)\n' \
    "$r" "${names[$(((r - 1) % ${#names[@]}))]}" "$jd" "$jr" "$(ratio "$jr" "$jd")" "$nd" "$nr" \
    "$(ratio "$nr" "$nd")" "$fl" "$(loadavg)"
  for f in node nginx; do printf '        relay to %-5s %s\n' "$f:" "${reuse[$r.$f]}"; done
  unset got
done

# shellcheck disable=SC2086 # the lists are space-separated numbers
{
  declare -A med
  for n in "${names[@]}"; do med[$n]=$(median ${rate[$n]}); done
  peak_node=$(maximum ${rss[node]})
  peak_nginx=$(maximum ${rss[nginx]})
}
echo "== medians of $rounds rounds"
printf '%-58s %9.1f req/s\n' "direct to the node fake (POST /generate-answer)" "${med[node_direct]}"
printf '%-58s %9.1f req/s\n' "through the relay to the node fake (POST /api/ask)" "${med[node_relay]}"
printf '%-58s %9.1f req/s\n' "direct to nginx (POST /generate-answer)" "${med[nginx_direct]}"
printf '%-58s %9.1f req/s\n' "through the relay to nginx (POST /api/ask)" "${med[nginx_relay]}"
printf '%-58s %9.1f req/s\n' "veldrin's floor (GET /nope, 404, no relaying)" "${med[floor]}"
printf 'node fake: relay/direct %s (target >= 0.9): %s\n' "$(ratio "${med[node_relay]}" "${med[node_direct]}")" \
  "$(awk -v a="${med[node_relay]}" -v b="${med[node_direct]}" 'BEGIN { print ((a / b >= 0.9) ? "met" : "MISSED") }')"
printf 'nginx (second reference): relay/direct %s;  relay to node/floor %s\n' \
  "$(ratio "${med[nginx_relay]}" "${med[nginx_direct]}")" "$(ratio "${med[node_relay]}" "${med[floor]}")"
table_row "POST /api/ask relayed vs posted to the node fake" ">= 0.9x" "${med[node_relay]} req/s" \
  "${med[node_direct]} req/s" "$(ratio "${med[node_relay]}" "${med[node_direct]}")" \
  "$(verdict_at_least "${med[node_relay]}" "${med[node_direct]}" 0.9)"
table_row "POST /api/ask relayed vs posted to nginx" "-" "${med[nginx_relay]} req/s" \
  "${med[nginx_direct]} req/s" "$(ratio "${med[nginx_relay]}" "${med[nginx_direct]}")" "-"
table_row "relay: peak resident memory under load" "< 30 MB" "$(mb "$(maximum "$peak_node" "$peak_nginx")") MB" "-" "-" \
  "$(awk -v p="$(maximum "$peak_node" "$peak_nginx")" 'BEGIN { print (p < 30 * 1024) ? "met" : "MISSED" }')"
echo "CPU per request (us; medians; service + fake + wrk):"
# shellcheck disable=SC2086
for n in "${names[@]}"; do printf '  %-13s %s\n' "$n" "$(cpu_text "$(cpu_median ${cpu[$n]})")"; done
echo "connections from the relays to the fakes:"
for r in $(seq 1 "$rounds"); do
  for f in node nginx; do echo "  round $r, $f: ${reuse[$r.$f]}"; done
done
for f in node nginx; do
  peak=$peak_node
  [ "$f" = nginx ] && peak=$peak_nginx
  awk -v f="$f" -v p="$peak" -v i="${idle_rss[$f]}" -v hwm="$(awk '/^VmHWM/ {print $2}' "/proc/${vpids[$f]}/status")" 'BEGIN {
    printf "service relaying to %s, resident memory: peak under the relay'"'"'s load %.1f MB (idle after warm-up %.1f MB; VmHWM since start %.1f MB), target under 30 MB: %s\n",
      f, p / 1024, i / 1024, hwm / 1024, (p < 30 * 1024) ? "met" : "MISSED" }'
done
echo "load average at the end: $(loadavg)"

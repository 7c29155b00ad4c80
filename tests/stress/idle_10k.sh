#!/usr/bin/env bash
# 10,000 idle keep-alive connections: each has had one request answered and
# then stays open and silent, while new requests keep coming.
#
#   tests/stress/idle_10k.sh [seconds]    (default 30 s of holding; under the
#                                          service's 60 s idle time-out)
#
# The service is started with a soft open-file limit of 1,024 (as many
# systems give by default): to hold 10,000 connections it must raise its
# own limit, in silence (its start-up log says nothing of it): the run reads
# the limit it runs with from /proc and fails where it stayed at 1,024. The client raises its own limit (ulimit -n) to the hard limit. The
# run passes when every connection was established and served, all stayed
# open through the hold, each was served once more after it, new requests
# (a paced GET / on fresh connections) were all answered meanwhile, and the
# service's resident memory grew by less than 4 KiB per held connection.
set -euo pipefail
shopt -s inherit_errexit
name=idle_10k
secs=${1:-30}
cd "$(dirname "$0")/../.."
source tests/stress/lib.sh
conns=10000
[ "$(ulimit -n)" -gt $((conns + 100)) ] || fail "the client may open only $(ulimit -n) files (run as root, or raise the hard limit)"

start_cluster_with_pairs 100
hard=$(ulimit -Hn)
ulimit -Sn 1024  # the service inherits a low soft limit
start_service
ulimit -Sn "$hard"
soft_limit=$(awk '/^Max open files/ {print $4}' "/proc/$vpid/limits")
echo "service's open file limit: $soft_limit (hard limit $hard)"

curl -s -o /dev/null "http://127.0.0.1:$vport/"
rss_before=$(rss_kb)
fds_before=$(fd_count)
"${clients[@]}" idle --port "$vport" --conns "$conns" --hold "$secs" --ready "$work/ready" >"$work/idle.txt" &
ipid=$!
extra_pids+=("$ipid")
while [ ! -e "$work/ready" ] && kill -0 "$ipid" 2>/dev/null; do sleep 0.2; done
sleep 1
rss_held=$(rss_kb)
fds_held=$(fd_count)
"${clients[@]}" probe --port "$vport" --secs "$(awk -v s="$secs" 'BEGIN { print (s > 5 ? s - 4 : 1) }')" --interval 0.1 >"$work/probe.txt"
wait "$ipid"
sed 's/^/  idle clients: /' "$work/idle.txt"
held=$(cat "$work/ready" 2>/dev/null || echo 0)
per_conn=$(awk -v a="$rss_before" -v b="$rss_held" -v n="$held" 'BEGIN { printf "%.0f", (n > 0 ? (b - a) * 1024 / n : 0) }')
echo "service: $fds_before descriptors and $rss_before kB before, $fds_held descriptors and $rss_held kB holding $held connections" \
  "($per_conn bytes per connection)"
echo "new requests meanwhile: $(figure "$work/probe.txt" requests) answered, p50 $(figure "$work/probe.txt" p50_ms) ms," \
  "p99 $(figure "$work/probe.txt" p99_ms) ms, $(figure "$work/probe.txt" failed) failed"
check [ "$soft_limit" = "$hard" ] -- "the service raised its open file limit to the hard limit"
check [ "$(grep -c "open file limit" "$work/veldrin.log")" = 0 ] -- "and said nothing of it"
check [ "$held" = "$conns" ] -- "all $conns connections established and served"
check [ "$(figure "$work/idle.txt" still_open_after_hold)" = "$conns" ] -- "all stayed open through the hold"
check [ "$(figure "$work/idle.txt" served_again)" = "$conns" ] -- "each was served once more after the hold"
check [ "$(figure "$work/probe.txt" failed)" = 0 ] -- "new requests answered while they were held"
check [ "$per_conn" -lt 4096 ] -- "resident memory per idle connection below 4 KiB ($per_conn bytes)"
finish

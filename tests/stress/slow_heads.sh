#!/usr/bin/env bash
# 2,000 slow clients, each sending its request head a byte every 300 ms,
# while a paced client (a GET of the list page on a fresh connection every
# 50 ms) measures the usual latency: first alone, then during the trickle.
#
#   tests/stress/slow_heads.sh [seconds]    (default 30 s of trickling)
#
# The service closes each trickler when its 5 s for the head run out,
# without a reply; the trickler connects again at once, so that 2,000 stay
# in the air. The run passes when every paced request got 200, the
# tricklers were closed by the server (none before 5 s, counted from before
# its connect; none still open 8 s after it), and none got a reply. The
# machine is shared with other work, so latency is judged loosely: the p99
# during within 3 x the p99 alone + 50 ms, at least 250 ms (what the check
# guards against is tricklers starving the others: stalls, or failures).
set -euo pipefail
shopt -s inherit_errexit
name=slow_heads
secs=${1:-30}
cd "$(dirname "$0")/../.."
source tests/stress/lib.sh

start_cluster_with_pairs 200
start_service
probe_secs=$(awk -v s="$secs" 'BEGIN { print (s > 30 ? 15 : s / 2) }')

"${clients[@]}" probe --port "$vport" --secs "$probe_secs" --path /qa >"$work/alone.txt"
"${clients[@]}" trickle --port "$vport" --clients 2000 --secs "$secs" --gap 0.3 >"$work/trickle.txt" &
tpid=$!
extra_pids+=("$tpid")
sleep 4  # all 2,000 connected
fds_during=$(fd_count)
"${clients[@]}" probe --port "$vport" --secs "$(awk -v s="$secs" 'BEGIN { print s - 6 }')" --path /qa >"$work/during.txt"
wait "$tpid"
sed 's/^/  trickle: /' "$work/trickle.txt"
p99a=$(figure "$work/alone.txt" p99_ms) p50a=$(figure "$work/alone.txt" p50_ms)
p99d=$(figure "$work/during.txt" p99_ms) p50d=$(figure "$work/during.txt" p50_ms)
echo "GET /qa alone: $(figure "$work/alone.txt" requests) requests, p50 $p50a ms, p99 $p99a ms, max $(figure "$work/alone.txt" max_ms) ms"
echo "GET /qa during: $(figure "$work/during.txt" requests) requests, p50 $p50d ms, p99 $p99d ms, max $(figure "$work/during.txt" max_ms) ms;" \
  "$(figure "$work/during.txt" failed) failed; the service held $fds_during descriptors"
check [ "$(figure "$work/alone.txt" failed)" = 0 ] -- "every request alone answered 200"
check [ "$(figure "$work/during.txt" failed)" = 0 ] -- "every request during the trickle answered 200"
check le "$p99d" "$(p99_bound "$p99a")" -- "paced p99 during ($p99d ms) within $(p99_bound "$p99a") ms (3 x p99 alone + 50 ms, at least 250 ms)"
check [ "$(figure "$work/trickle.txt" closed_by_server)" -gt 2000 ] -- "the head time-out closed the tricklers, again and again"
check [ "$(figure "$work/trickle.txt" answered)" = 0 ] -- "no trickler got a reply"
check le 5 "$(figure "$work/trickle.txt" lifetime_min_s)" -- "no trickler closed before its 5 s"
check [ "$(figure "$work/trickle.txt" open_past_8s_at_end)" = 0 ] -- "none left open past 8 s"
check [ "$(figure "$work/trickle.txt" connect_failures)" = 0 ] -- "every trickler connected"
finish

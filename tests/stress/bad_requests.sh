#!/usr/bin/env bash
# A burst of requests the server must refuse itself: malformed request
# lines, missing or doubled Host, bad field names and values, conflicting
# lengths (400), and heads past the 1,052,672-byte limit, as a huge target,
# one huge field and many fields (431), each on a connection of its own,
# from 32 connections at once.
#
#   tests/stress/bad_requests.sh [seconds]    (default 20 s)
#
# A paced client asks for the list page meanwhile. The run passes when
# every bad request got its status, every paced request got 200 with a p99
# within 3 x its p99 alone + 50 ms (at least 250 ms: the machine is shared),
# and the service runs on with its descriptors back to their level before.
set -euo pipefail
shopt -s inherit_errexit
name=bad_requests
secs=${1:-20}
cd "$(dirname "$0")/../.."
source tests/stress/lib.sh

start_cluster_with_pairs 100
start_service
curl -s -o /dev/null "http://127.0.0.1:$vport/qa"
fds_before=$(settled_fds 1)
"${clients[@]}" probe --port "$vport" --secs 5 --path /qa --interval 0.1 >"$work/alone.txt"
"${clients[@]}" probe --port "$vport" --secs "$secs" --path /qa --interval 0.1 >"$work/during.txt" &
ppid_=$!
extra_pids+=("$ppid_")
"${clients[@]}" bad --port "$vport" --secs "$secs" --concurrency 32 >"$work/bad.txt"
wait "$ppid_"
grep '^case:' "$work/bad.txt" | sed 's/^case: /  /'
fds_after=$(settled_fds 2)
p99a=$(figure "$work/alone.txt" p99_ms) p99d=$(figure "$work/during.txt" p99_ms)
echo "bad requests: $(figure "$work/bad.txt" total_ok) answered as expected, $(figure "$work/bad.txt" total_bad) not"
echo "GET /qa alone: p50 $(figure "$work/alone.txt" p50_ms) ms, p99 $p99a ms; during: $(figure "$work/during.txt" requests) requests," \
  "p50 $(figure "$work/during.txt" p50_ms) ms, p99 $p99d ms, $(figure "$work/during.txt" failed) failed; descriptors $fds_before before, $fds_after after"
check [ "$(figure "$work/bad.txt" total_bad)" = 0 ] -- "every bad request got its status"
check [ "$(figure "$work/bad.txt" total_ok)" -gt 100 ] -- "a burst, not a trickle"
check [ "$(figure "$work/during.txt" failed)" = 0 ] -- "every paced request answered 200"
check le "$p99d" "$(p99_bound "$p99a")" -- "paced p99 during ($p99d ms) within $(p99_bound "$p99a") ms (3 x p99 alone + 50 ms, at least 250 ms)"
check le "$fds_after" "$fds_before" -- "descriptors back to the level before"
finish

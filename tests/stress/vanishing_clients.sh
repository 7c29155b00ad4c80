#!/usr/bin/env bash
# Clients that go away mid-way, resetting the connection (SO_LINGER 0):
# mid-reply (a download of a 64 MiB static file, after up to 256 KiB),
# mid-upload (POST /qa/create announcing 8 MiB, after 64 KiB to 2 MiB of it)
# and mid-relay (POST /api/ask to an answer service that never answers,
# 0.5 s after sending it).
#
#   tests/stress/vanishing_clients.sh [seconds]   (default 30: rounds of the
#                                                  three kinds for that long)
#
# A paced client keeps asking for the home page meanwhile. The run passes
# when the service still runs and answered every paced request, its
# descriptors are back to their level before, and the stalling answer
# service saw every relayed request arrive and its connection closed within
# 2 s (the relay gave up on the call when its browser left, long before
# the 20 s deadline).
set -euo pipefail
shopt -s inherit_errexit
name=vanishing_clients
secs=${1:-30}
cd "$(dirname "$0")/../.."
source tests/stress/lib.sh

start_cluster_with_pairs 100
fport=$(free_port)
"${clients[@]}" stall-answer --port "$fport" --log "$work/stall.log" &
extra_pids+=("$!")
mkdir -p "$work/static"
head -c 64M /dev/urandom >"$work/static/big.bin"
FLASK_URL="http://127.0.0.1:$fport" start_service
# One small round of each first, so that what the service opens once and
# keeps (its outgoing client, pool connections) is in the count before.
for mode in reply upload relay; do
  "${clients[@]}" vanish --port "$vport" --mode "$mode" --path /static/big.bin --count 4 --concurrency 4 >/dev/null
done
sleep 1
fds_before=$(settled_fds 1 fds_besides_db)
fd_targets >"$work/fds.before"
: >"$work/stall.log"  # count from here

"${clients[@]}" probe --port "$vport" --secs "$secs" --interval 0.1 >"$work/probe.txt" &
ppid_=$!
extra_pids+=("$ppid_")
end=$(($(date +%s) + secs))
rounds=0 reply=0 upload=0 relay=0 cfail=0
while [ "$(date +%s)" -lt "$end" ]; do
  rounds=$((rounds + 1))
  "${clients[@]}" vanish --port "$vport" --mode reply --path /static/big.bin --count 100 --concurrency 32 >"$work/v.txt"
  reply=$((reply + $(figure "$work/v.txt" vanished))) cfail=$((cfail + $(figure "$work/v.txt" failed)))
  "${clients[@]}" vanish --port "$vport" --mode upload --count 50 --concurrency 16 >"$work/v.txt"
  upload=$((upload + $(figure "$work/v.txt" vanished))) cfail=$((cfail + $(figure "$work/v.txt" failed)))
  "${clients[@]}" vanish --port "$vport" --mode relay --count 50 --concurrency 50 --wait 0.5 >"$work/v.txt"
  relay=$((relay + $(figure "$work/v.txt" vanished))) cfail=$((cfail + $(figure "$work/v.txt" failed)))
done
wait "$ppid_"
sleep 2.5  # the last relayed calls closing
fds_after=$(settled_fds 2 fds_besides_db)
fd_targets >"$work/fds.after"
[ "$fds_after" -le "$fds_before" ] || { echo "descriptors before and after:"; diff "$work/fds.before" "$work/fds.after" || true; }
seen=$(grep -c '^request' "$work/stall.log" || true)
closed=$(grep -c '^closed' "$work/stall.log" || true)
slowest_close=$(awk '/^closed/ {if ($4 > m) m = $4} END {print m + 0}' "$work/stall.log")
echo "vanished in $rounds rounds: $reply mid-reply, $upload mid-upload, $relay mid-relay ($cfail could not get that far)"
echo "answer service: $seen requests arrived, $closed closed by the relay, the slowest $slowest_close s after arriving"
echo "paced GET / meanwhile: $(figure "$work/probe.txt" requests) answered, p99 $(figure "$work/probe.txt" p99_ms) ms," \
  "$(figure "$work/probe.txt" failed) failed; descriptors besides the database connections $fds_before before, $fds_after after"
check [ "$cfail" = 0 ] -- "every client got as far as it meant to before vanishing"
check [ "$(figure "$work/probe.txt" failed)" = 0 ] -- "the service kept serving others"
check [ "$seen" = "$relay" ] -- "every relayed question reached the answer service ($seen of $relay)"
check [ "$closed" = "$seen" ] -- "every relayed call was cancelled ($closed of $seen closed)"
check le "$slowest_close" 2 -- "each within 2 s of arriving"
check le "$fds_after" "$fds_before" -- "no descriptor leaked ($fds_after <= $fds_before)"
check [ "$(status_of /)" = 200 ] -- "GET / answers 200 at the end"
finish

#!/usr/bin/env bash
# Mixed traffic for a long while: 16 clients listing, searching, creating,
# editing and deleting pairs, asking questions (relayed to the bundled answer
# service) and fetching a static file, with the service's resident memory
# sampled every second.
#
#   tests/stress/mixed.sh [seconds]    (default 1800: 30 minutes)
#
# The clients write down every change the service acknowledged (303): each
# client edits and deletes only pairs of its own (its share of the 1,000
# seeded, and those it created, whose ids it finds through the search), so
# the last acknowledged state of every row is known; a change whose reply
# did not come may have happened or not, and both are then allowed. At the
# end the table is compared with that record exactly: every seeded row as
# last acknowledged (or untouched), every acknowledged new pair there once
# with its texts, nothing else. Memory must stay flat: the peak of the last
# sixth of the run (the last 5 minutes of 30) at most 10% + 2 MiB above
# the peak of the first sixth. Any status other than the expected one (200,
# or 303 for a change) fails the run.
set -euo pipefail
shopt -s inherit_errexit
name=mixed
secs=${1:-1800}
cd "$(dirname "$0")/../.."
source tests/stress/lib.sh

start_cluster_with_pairs 1000
start_answer
FLASK_URL="http://127.0.0.1:$aport" start_service
"${psql[@]}" -c "\\copy (SELECT id, question, answer FROM qa_pairs ORDER BY id) TO '$work/seed.csv' CSV"

# Resident memory every second: "seconds kB".
touch "$work/sampling"
(
  t=0
  while [ -e "$work/sampling" ] && kill -0 "$vpid" 2>/dev/null; do
    echo "$t $(rss_kb)"
    sleep 1
    t=$((t + 1))
  done
) >"$work/rss.txt" &
extra_pids+=("$!")

"${clients[@]}" mixed --port "$vport" --secs "$secs" --clients 16 --seed "$work/seed.csv" --record "$work/record.json" \
  >"$work/mixed.txt"
rm -f "$work/sampling"
sed 's/^/  /' "$work/mixed.txt"
"${psql[@]}" -c "\\copy (SELECT id, question, answer FROM qa_pairs ORDER BY id) TO '$work/table.csv' CSV"
"${clients[@]}" verify --record "$work/record.json" --table "$work/table.csv" >"$work/verify.txt" || true
sed 's/^/  /' "$work/verify.txt"

# Peaks of the first and the last sixth of the run.
read -r first last < <(awk -v s="$secs" '{ t[NR] = $1; r[NR] = $2 } END {
  w = s / 6; f = 0; l = 0
  for (i = 1; i <= NR; i++) { if (t[i] < w && r[i] > f) f = r[i]; if (t[i] >= t[NR] - w && r[i] > l) l = r[i] }
  print f, l }' "$work/rss.txt")
window=$(awk -v s="$secs" 'BEGIN { printf "%.0f", s / 6 }')
echo "resident memory: peak $first kB in the first $window s, $last kB in the last $window s" \
  "(samples: $(wc -l <"$work/rss.txt"), rows in the table at the end: $(sql 'SELECT count(*) FROM qa_pairs'))"
check [ "$(figure "$work/mixed.txt" unexpected)" = 0 ] -- "every request got its expected status"
check [ "$(figure "$work/verify.txt" mismatches)" = 0 ] -- "the table matches what the clients did, exactly"
check [ "$(figure "$work/mixed.txt" acknowledged_creates)" -gt 0 ] -- "pairs were created"
check le "$last" "$(awk -v f="$first" 'BEGIN { print f * 1.1 + 2048 }')" -- "memory flat (last peak within 10% + 2 MiB of the first)"
finish

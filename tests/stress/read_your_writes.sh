#!/usr/bin/env bash
# Read-your-writes against a real streaming standby: the setup of
# scripts/cluster.sh in a temporary folder (the instances read from the
# standby), wrk saving pairs and loading the list through nginx, and beside
# it a browser-like client that saves a pair and at once opens the list
# searching for it, with its cookies (as a browser keeps them) and, for
# contrast, without. With the cookie every saved pair must be on the list
# that follows; without it the standby may not have replayed the commit yet.
# It also samples the standby's replay lag as the primary reports it.
#
#   tests/stress/read_your_writes.sh [rounds]    (default 200 saves read back)
#
# Loopback only; not part of ./test.sh.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
rounds=${1:-200}

scripts/install.sh wrk curl pgbouncer nginx-light
source scripts/cluster_lib.sh
source bench/common.sh
bench_work ryw
wpid="" lagpid=""
cleanup() {
  if [ -n "$wpid" ]; then kill "$wpid" 2>/dev/null || true; fi
  if [ -n "$lagpid" ]; then kill "$lagpid" 2>/dev/null || true; fi
  cl_stop_all "$work/cluster"
  rm -rf "$work"
}
trap cleanup EXIT

base=$(cl_free_block) || fail "no block of 13 free ports"
export VELDRIN_CLUSTER_DIR=$work/cluster VELDRIN_CLUSTER_PORT=$base
scripts/cluster.sh start >"$work/cluster.txt"
url=http://127.0.0.1:$base
primary=$((base + 10))
cl_psql "$primary" veldrin -c "INSERT INTO qa_pairs(question, answer)
  SELECT 'Question ' || i, 'Answer ' || i FROM generate_series(1, 2000) i" >/dev/null

# Background load: a save for every three list pages.
cat >"$work/load.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  if n % 4 == 0 then
    return wrk.format("POST", "/qa/create", {["Content-Type"] = "application/x-www-form-urlencoded"},
                      "question=Load+" .. n .. "+" .. math.random(1e9) .. "&answer=Background")
  end
  return wrk.format("GET", "/qa?page=" .. (n % 50 + 1) .. "&sort=question_asc")
end
LUA
wrk -t1 -c16 -d600s -s "$work/load.lua" "$url" >"$work/wrk.txt" &
wpid=$!
sleep 1

# The standby's replay lag, sampled every 100 ms while the rounds run.
sample_lag() {
  while [ ! -e "$work/done" ]; do
    cl_psql "$primary" postgres -tA -c "SELECT COALESCE(EXTRACT(EPOCH FROM replay_lag) * 1000, 0)
      FROM pg_stat_replication WHERE application_name = 'standby1'" >>"$work/lag.txt" 2>/dev/null || true
    sleep 0.1
  done
}
sample_lag &
lagpid=$!

# Each round is one curl run: the save, then the list at once on the same
# kept-open connection (with the cookie engine on or off), as a browser
# follows the redirect.
seen_with=0 seen_without=0
for i in $(seq 1 "$rounds"); do
  for jar in with without; do
    q="Saved+$jar+$i+$RANDOM"
    rm -f "$work/jar"
    if [ $jar = with ]; then cookie=(-b "" -c "$work/jar"); else cookie=(); fi
    curl -s -o /dev/null -w '%{http_code}\n' "${cookie[@]}" -X POST --data "question=$q&answer=Read+back" \
      "$url/qa/create" --next -s -o "$work/list.html" "${cookie[@]}" "$url/qa?search=$q" >"$work/code"
    [ "$(cat "$work/code")" = 303 ] || fail "save $i got $(cat "$work/code")"
    if [ $jar = with ]; then
      grep -q veldrin_lsn "$work/jar" || fail "save $i set no veldrin_lsn cookie"
    fi
    if grep -q "${q//+/ }" "$work/list.html"; then
      if [ $jar = with ]; then seen_with=$((seen_with + 1)); else seen_without=$((seen_without + 1)); fi
    fi
  done
done
touch "$work/done"
wait "$lagpid"
lagpid=""
kill "$wpid" 2>/dev/null || true
wait "$wpid" 2>/dev/null || true
wpid=""

echo "saved and read back at once through nginx ($rounds each):"
echo "  with the cookie:    $seen_with of $rounds on the list that followed"
echo "  without the cookie: $seen_without of $rounds (the standby had replayed the commit)"
sort -n "$work/lag.txt" | awk '{ v[NR] = $1 } END {
  printf "standby replay lag under the load (%d samples): median %.2f ms, 95th %.2f ms, max %.2f ms\n",
    NR, v[int((NR + 1) / 2)], v[int(NR * 0.95 + 0.5)], v[NR] }'
echo "load average $(loadavg)"
[ "$seen_with" = "$rounds" ] || fail "a pair saved was missing from the list that followed, with the cookie"
echo "read your writes: passed"

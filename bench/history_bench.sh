#!/usr/bin/env bash
# The cost of keeping every change: pairs created through the form
# (POST /qa/create, answered 303), with the history triggers on and off, in
# the same run.
#
#   a. no history: the same schema with the three triggers that write the
#      versions disabled (the reference);
#   b. history kept: each create also writes its version, in its own
#      transaction.
#
#   bench/history_bench.sh [rounds]   (default 5 interleaved rounds)
#   env: N (pool_max_conns, default 4), BENCH_SECONDS (per measurement,
#        default 5), WRK_THREADS (default 1), PAIRS (stored before, default
#        10000), VELDRIN_BIN (the executable, default build/veldrin)
#
# Each configuration has a database of its own on one throwaway cluster (the
# same pairs in both) and an instance of its own, both running all along.
# wrk drives one at a time with 32 keep-alive connections, each request a
# new question; the order turns from round to round. Checked before and
# after: a create answers 303 and lands, and only b writes versions (one per
# pair created). Printed: each round with the load average, the medians, and
# b / a against the target (>= 0.85).
# Run scripts/build.sh release first.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
rounds=${1:-5}
N=${N:-4}
secs=${BENCH_SECONDS:-5}
wrk_threads=${WRK_THREADS:-1}
rows=${PAIRS:-10000}
conns=32
bin=${VELDRIN_BIN:-build/veldrin}
PGBIN=/usr/lib/postgresql/15/bin
[ -x "$bin" ] || { echo "build $bin first (scripts/build.sh release)" >&2; exit 1; }

scripts/install.sh wrk curl

source bench/common.sh
bench_work historybench
declare -A vpids=()

echo "machine: $(nproc) cores shared by wrk, the services and PostgreSQL; load average $(loadavg)"
echo "over the second before starting: $(busy_report)"

start_bench_cluster off
psql=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U postgres)
"${psql[@]}" -d postgres -c 'CREATE DATABASE kept' >/dev/null
dsn() { echo "postgres://postgres@127.0.0.1:$pgport/$1?sslmode=disable&pool_max_conns=$N"; }
for db in off kept; do
  "${psql[@]}" -d "$db" -f migrations/001_init.sql >/dev/null 2>&1
  "${psql[@]}" -d "$db" -c "INSERT INTO qa_pairs(question, answer)
    SELECT 'Question ' || i || ' about ' || md5(i::text), 'Answer ' || md5((i * 7)::text)
    FROM generate_series(1, $rows) i;" >/dev/null
done

declare -A vports=()
for db in off kept; do
  port=$(free_port)
  PORT=$port DATABASE_URL=$(dsn "$db") "$bin" 2>"$work/veldrin.$db.log" &
  vpids[$db]=$!
  bench_pids+=("$!")
  vports[$db]=$port
  for _ in $(seq 1 300); do curl -sf -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
  kill -0 "${vpids[$db]}" 2>/dev/null || { cat "$work/veldrin.$db.log" >&2; fail "the service on $db did not start"; }
done
# After the start, which applied the schema script (and its triggers).
for t in insert update delete; do
  "${psql[@]}" -d off -c "ALTER TABLE qa_pairs DISABLE TRIGGER qa_pairs_history_$t" >/dev/null
done
for db in off kept; do "${psql[@]}" -d "$db" -c 'TRUNCATE qa_versions' -c 'VACUUM ANALYZE' >/dev/null; done

declare -A dbof=([a]=off [b]=kept)
declare -A label=([a]="no history" [b]="history kept")
count() { "${psql[@]}" -d "$1" -tA -c "SELECT count(*) FROM $2"; }

# One create through the form, checked to land.
for k in a b; do
  code=$(curl -s -o /dev/null -w '%{http_code}' --data 'question=Checked+question&answer=Checked+answer' \
    "http://127.0.0.1:${vports[${dbof[$k]}]}/qa/create")
  [ "$code" = 303 ] || fail "configuration $k: POST /qa/create answered $code"
  [ "$(count "${dbof[$k]}" "qa_pairs WHERE question = 'Checked question'")" = 1 ] ||
    fail "configuration $k: the pair did not land"
done
[ "$(count off qa_versions)" = 0 ] || fail "configuration a wrote versions"
[ "$(count kept qa_versions)" = 1 ] || fail "configuration b wrote no version"
echo "checked: POST /qa/create 303 and the pair stored in both; a version in b only"

# Each request a new question: the thread's counter and the connection's.
cat >"$work/create.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  local body = "question=Bench+question+" .. n .. "+" .. math.random(1, 1e9) ..
               "&answer=An+answer+of+a+few+words%2C+as+most+are."
  return wrk.format("POST", "/qa/create", {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
end
LUA

run_wrk() {  # CONFIG SECONDS: requests per second
  local out
  out=$(wrk -t"$wrk_threads" -c"$conns" -d"$2s" -s "$work/create.lua" \
    "http://127.0.0.1:${vports[${dbof[$1]}]}/qa/create")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "$out" >&2
    fail "wrk saw failed requests in configuration $1"
  fi
  awk '/Requests\/sec/ {print $2; found = 1} END {exit !found}' <<<"$out" || fail "no rate from wrk: $out"
}

for k in a b; do run_wrk "$k" 2 >/dev/null; done  # warm-up

echo "== $rounds interleaved rounds, ${secs}s per measurement; wrk: $wrk_threads thread(s), $conns keep-alive" \
  "connections; pool_max_conns=$N; creates/s"
declare -A rate=([a]="" [b]="")
for r in $(seq 1 "$rounds"); do
  line="round $r"
  if ((r % 2)); then order=(a b); else order=(b a); fi
  for k in "${order[@]}"; do
    v=$(run_wrk "$k" "$secs")
    rate[$k]+=" $v"
    line+=$(printf '  %s %7.1f' "$k" "$v")
  done
  echo "$line  (load $(loadavg))"
done

pairs_b=$(count kept qa_pairs)
versions_b=$(count kept qa_versions)
[ "$(count off qa_versions)" = 0 ] || fail "configuration a wrote versions"
[ "$versions_b" = $((pairs_b - rows)) ] || fail "configuration b: $versions_b versions for $((pairs_b - rows)) pairs created"
echo "after: b holds $versions_b versions, one per pair created; a none"
echo "sizes after: b's qa_versions $("${psql[@]}" -d kept -tA -c "SELECT pg_size_pretty(pg_total_relation_size('qa_versions'))")" \
  "for $versions_b versions"

echo "== medians of $rounds rounds"
declare -A med
for k in a b; do
  # shellcheck disable=SC2086 # space-separated numbers
  med[$k]=$(median ${rate[$k]})
  # shellcheck disable=SC2086
  printf '%s  %-14s median %8.1f creates/s  (min %.1f, max %.1f)\n' "$k" "${label[$k]}" "${med[$k]}" \
    "$(printf '%s\n' ${rate[$k]} | sort -g | head -1)" "$(maximum ${rate[$k]})"
done
verdict=$(verdict_at_least "${med[b]}" "${med[a]}" 0.85)
echo "b / a (history kept vs none): $(ratio "${med[b]}" "${med[a]}") (target >= 0.85): $verdict"
table_row "creates through the form, history kept vs none" ">= 0.85x" "${med[b]} /s" "${med[a]} /s" \
  "$(ratio "${med[b]}" "${med[a]}")" "$verdict"
echo "load average at the end: $(loadavg)"

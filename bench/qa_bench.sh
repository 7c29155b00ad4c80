#!/usr/bin/env bash
# Q&A pages end to end: the service (build/veldrin) against pgbench running
# the same statements on the same throwaway cluster, in one run.
#
#   bench/qa_bench.sh [rounds]    (default 3 interleaved rounds)
#   env: N (pool_max_conns and pgbench clients, default 4), BENCH_SECONDS
#        (per measurement, default 10), WRK_THREADS (default 1), VELDRIN_BIN
#        (the executable, default build/veldrin: an earlier build, to compare)
#
#  1. the list page, GET /qa?page=3&sort=question_asc over 10,000 pairs,
#     against pgbench running the page's two statements (count + page);
#  2. the edit form, GET /qa/edit?id=ID, against pgbench running its one
#     statement.
# wrk drives the service with 32 keep-alive connections; pgbench runs the
# statements prepared with N clients, as many as the service's pool may open.
# Each round measures both sides of both pages, the side going first
# alternating from round to round; the medians and their ratio are printed,
# with the service's peak resident memory under load (VmRSS sampled every
# 50 ms). The statements given to pgbench are checked against what the
# service sends (the server's statement log) and the pages against what the
# table holds before anything is measured.
# Run scripts/build.sh release first.
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(...) ends the script too
cd "$(dirname "$0")/.."
rounds=${1:-3}
N=${N:-4}
secs=${BENCH_SECONDS:-10}
wrk_threads=${WRK_THREADS:-1}
conns=32
rows=10000
edit_id=4321
bin=${VELDRIN_BIN:-build/veldrin}
PGBIN=/usr/lib/postgresql/15/bin
[ -x "$bin" ] || { echo "build $bin first (scripts/build.sh release)" >&2; exit 1; }

scripts/install.sh wrk curl

source bench/common.sh
bench_work qabench

echo "machine: $(nproc) cores shared by clients, service and PostgreSQL; load average $(loadavg)"
echo "over the second before starting: $(busy_report)"

start_bench_cluster bench
psql=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U postgres)
"${psql[@]}" -d bench -f migrations/001_init.sql >/dev/null 2>&1
"${psql[@]}" -d bench -c "INSERT INTO qa_pairs(question, answer)
  SELECT 'Question ' || i || ' about ' || md5(i::text), 'Answer ' || md5((i * 7)::text) FROM generate_series(1, $rows) i;"
"${psql[@]}" -d bench -c 'VACUUM ANALYZE qa_pairs'
[ "$("${psql[@]}" -d bench -tA -c "SELECT count(*) FROM qa_pairs WHERE id = $edit_id")" = 1 ] ||
  fail "pair $edit_id missing"

# The statements the store sends for these two pages (see BuildListQuery and
# QAModel::Get); the statement log check below proves they are the same text.
count_sql='SELECT COUNT(*) FROM qa_pairs '
page_sql='SELECT id, question, answer FROM qa_pairs  ORDER BY question ASC, id DESC LIMIT 10 OFFSET 20'
# shellcheck disable=SC2016 # $1 is the statement's parameter
get_sql='SELECT id, question, answer FROM qa_pairs WHERE id=$1'
printf '%s;\n%s;\n' "$count_sql" "$page_sql" >"$work/list.sql"
printf '\\set id %s\n%s;\n' "$edit_id" "${get_sql/\$1/:id}" >"$work/edit.sql"

vport=$(free_port)
PORT=$vport DATABASE_URL="postgres://postgres@127.0.0.1:$pgport/bench?sslmode=disable&pool_max_conns=$N" \
  "$bin" 2>"$work/veldrin.log" &
vpid=$!
for _ in $(seq 1 100); do curl -sf -o /dev/null "http://127.0.0.1:$vport/" && break; sleep 0.1; done
kill -0 "$vpid" 2>/dev/null || { cat "$work/veldrin.log" >&2; fail "the service did not start"; }
base="http://127.0.0.1:$vport"
list_url="$base/qa?page=3&sort=question_asc"
edit_url="$base/qa/edit?id=$edit_id"

# Replies: status 200 and the content the table calls for. Every statement the
# service runs meanwhile goes to the server's log.
"${psql[@]}" -d postgres -c "ALTER SYSTEM SET log_statement = 'all'" -c 'SELECT pg_reload_conf()' >/dev/null
sleep 0.5
check_page() {  # URL FILE, then the strings the page must hold
  local url=$1 file=$2 code
  shift 2
  code=$(curl -s -o "$file" -w '%{http_code}' "$url")
  [ "$code" = 200 ] || fail "$url answered $code"
  for s in "$@"; do grep -qF -- "$s" "$file" || fail "$url lacks \"$s\""; done
}
mapfile -t page_questions < <("${psql[@]}" -d bench -tA -c "${page_sql/id, question, answer/question}")
[ ${#page_questions[@]} = 10 ] || fail "expected 10 pairs on page 3, the table gives ${#page_questions[@]}"
check_page "$list_url" "$work/list.html" "$rows pairs in the knowledge base" "Page 3 of $((rows / 10))" \
  "${page_questions[@]}"
[ "$(grep -c 'class="pair"' "$work/list.html")" = 10 ] || fail "the list page does not hold 10 pairs"
IFS='|' read -r edit_q edit_a < <("${psql[@]}" -d bench -tA -c "SELECT question, answer FROM qa_pairs WHERE id = $edit_id")
check_page "$edit_url" "$work/edit.html" "Edit pair #$edit_id" "$edit_q</textarea>" "$edit_a</textarea>"
"${psql[@]}" -d postgres -c 'ALTER SYSTEM RESET log_statement' -c 'SELECT pg_reload_conf()' >/dev/null
sleep 0.5
sed -n 's/^.*LOG:  execute [^:]*: //p' "$work/pg/server.log" | sort -u >"$work/sent.txt"
for s in "$count_sql" "$page_sql" "$get_sql"; do
  grep -qxF -- "$s" "$work/sent.txt" || { cat "$work/sent.txt" >&2; fail "the service did not send \"$s\""; }
done
echo "checked: both pages 200 with the expected pairs; the service sent exactly the statements given to pgbench"
echo "list page $(wc -c <"$work/list.html") bytes, edit form $(wc -c <"$work/edit.html") bytes"


# Requests per second from wrk; fails on any non-2xx reply or socket error.
run_wrk() {  # URL SECONDS
  local out
  out=$(wrk -t"$wrk_threads" -c"$conns" -d"$2s" "$1")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "$out" >&2
    fail "wrk saw failed requests on $1"
  fi
  awk '/Requests\/sec/ {print $2; found = 1} END {exit !found}' <<<"$out" || fail "no rate from wrk: $out"
}
# Transactions per second from pgbench; fails on any failed transaction.
run_pgbench() {  # SCRIPT SECONDS
  local out
  out=$("$PGBIN/pgbench" -n -h 127.0.0.1 -p "$pgport" -U postgres -M prepared -c "$N" -j "$N" \
    -T "$2" -f "$1" bench 2>&1) || { echo "$out" >&2; fail "pgbench failed"; }
  grep -q '^number of failed transactions: 0 ' <<<"$out" || { echo "$out" >&2; fail "pgbench saw failed transactions"; }
  sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p' <<<"$out"
}
# The service's side: wrk's rate, and the peak VmRSS sampled meanwhile.
run_service() {  # URL NAME
  touch "$work/sampling"
  sample_rss >"$work/rss.$2" &
  local sampler=$! rps
  rps=$(run_wrk "$1" "$secs")
  rm -f "$work/sampling"
  wait "$sampler"
  echo "$rps $(cat "$work/rss.$2")"
}

# Warm-up: pool connections open, statements prepared, pages cached.
run_wrk "$list_url" 2 >/dev/null
run_wrk "$edit_url" 2 >/dev/null
run_pgbench "$work/list.sql" 2 >/dev/null
run_pgbench "$work/edit.sql" 2 >/dev/null
idle_rss=$(awk '/^VmRSS/ {print $2}' "/proc/$vpid/status")

echo "== $rounds interleaved rounds, ${secs}s per measurement; wrk: $wrk_threads thread(s), $conns keep-alive" \
  "connections; pgbench: -M prepared, $N clients; service pool_max_conns=$N"
declare -A rate rss
for name in list edit; do rate[v_$name]=""; rate[p_$name]=""; rss[$name]=""; done
for r in $(seq 1 "$rounds"); do
  for name in list edit; do
    if [ "$name" = list ]; then url=$list_url; sql=$work/list.sql; else url=$edit_url; sql=$work/edit.sql; fi
    if [ $((r % 2)) = 1 ]; then
      p=$(run_pgbench "$sql" "$secs")
      out=$(run_service "$url" "$name")
    else
      out=$(run_service "$url" "$name")
      p=$(run_pgbench "$sql" "$secs")
    fi
    read -r v m <<<"$out"
    rate[v_$name]+=" $v"
    rate[p_$name]+=" $p"
    rss[$name]+=" $m"
    printf 'round %d %-5s veldrin %9.1f req/s  pgbench %9.1f tps  ratio %s  peak VmRSS %.1f MB  (load %s)\n' \
      "$r" "$name" "$v" "$p" "$(ratio "$v" "$p")" "$(awk -v k="$m" 'BEGIN{print k / 1024}')" "$(loadavg)"
  done
done

# shellcheck disable=SC2086 # the lists are space-separated numbers
summary() {  # NAME LABEL TARGET
  local v p
  v=$(median ${rate[v_$1]})
  p=$(median ${rate[p_$1]})
  table_row "$2 vs pgbench" ">= $3x" "$v req/s" "$p tps" "$(ratio "$v" "$p")" "$(verdict_at_least "$v" "$p" "$3")"
  printf '%-46s veldrin %9.1f req/s  pgbench %9.1f tps  ratio %s (target >= %s): %s\n' "$2" "$v" "$p" \
    "$(ratio "$v" "$p")" "$3" "$(awk -v a="$v" -v b="$p" -v t="$3" 'BEGIN { print ((a / b >= t) ? "met" : "MISSED") }')"
}
echo "== medians of $rounds rounds"
summary list "list page (GET /qa?page=3&sort=question_asc)" 0.9
summary edit "edit form (GET /qa/edit?id=$edit_id)" 0.5
# shellcheck disable=SC2086
peak=$(maximum ${rss[list]} ${rss[edit]})
# shellcheck disable=SC2086
list_peak=$(maximum ${rss[list]})
awk -v p="$peak" -v l="$list_peak" -v i="$idle_rss" -v hwm="$(awk '/^VmHWM/ {print $2}' "/proc/$vpid/status")" 'BEGIN {
  printf "service resident memory: peak under load %.1f MB (list page %.1f MB; idle after warm-up %.1f MB; VmHWM since start %.1f MB), target under 30 MB: %s\n",
    p / 1024, l / 1024, i / 1024, hwm / 1024, (p < 30 * 1024) ? "met" : "MISSED" }'
table_row "Q&A pages: peak resident memory under load" "< 30 MB" "$(awk -v p="$peak" 'BEGIN { printf "%.1f MB", p / 1024 }')" \
  "-" "-" "$(awk -v p="$peak" 'BEGIN { print (p < 30 * 1024) ? "met" : "MISSED" }')"
echo "load average at the end: $(loadavg)"

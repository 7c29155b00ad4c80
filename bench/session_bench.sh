#!/usr/bin/env bash
# The cost of knowing who is asking: the list page, GET /qa (first page, 10
# pairs, over a few thousand pairs), in three configurations of the same
# build, measured in the same run:
#
#   a. no account in the database, requests without a cookie (the reference);
#   b. one account, every request carrying the Cookie of a live session
#      (signed in once with curl): the list takes the session from the
#      instance's one-second memory of live sessions, so at most one lookup
#      a second (a management page would look it up every time);
#   c. one account, requests without a cookie: a reader, shown the Sign in
#      link (for information).
#
#   bench/session_bench.sh [rounds]   (default 5 interleaved rounds)
#   env: N (pool_max_conns, default 4), BENCH_SECONDS (per measurement,
#        default 5), WRK_THREADS (default 1), PAIRS (default 3000),
#        VELDRIN_BIN (the executable, default build/veldrin)
#
# Each configuration has a database of its own on one throwaway cluster (the
# same pairs in both) and a service instance of its own, both running all
# along; b and c share the instance of the database with the account. wrk
# drives one instance at a time with 32 keep-alive connections; the order of
# the three turns by one from round to round. Before anything is measured the
# pages are checked (200; signed in as the account in b, the Sign in link in
# c, neither in a) and the statements each request costs are counted from the
# server's statement log. Printed: every round with the load average and the
# CPU time per request of the instance and of PostgreSQL (from /proc), the
# median and spread of each configuration, b / a against the target (>= 0.9)
# and c / a.
# Run scripts/build.sh release first.
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(...) ends the script too
cd "$(dirname "$0")/.."
rounds=${1:-5}
N=${N:-4}
secs=${BENCH_SECONDS:-5}
wrk_threads=${WRK_THREADS:-1}
rows=${PAIRS:-3000}
conns=32
user=benchreader
password='bench-password-123'
bin=${VELDRIN_BIN:-build/veldrin}
admin=build/veldrin-admin
PGBIN=/usr/lib/postgresql/15/bin
[ -x "$bin" ] || { echo "build $bin first (scripts/build.sh release)" >&2; exit 1; }
[ -x "$admin" ] || { echo "build $admin first (scripts/build.sh release)" >&2; exit 1; }

scripts/install.sh wrk curl

source bench/common.sh
bench_work sessionbench
declare -A vpids=()

echo "machine: $(nproc) cores shared by wrk, the services and PostgreSQL; load average $(loadavg)"
echo "over the second before starting: $(busy_report)"

# Two databases with the same pairs: "open" never gets an account, "signed"
# gets one. Created here, dropped with the cluster.
start_bench_cluster open
psql=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U postgres)
"${psql[@]}" -d postgres -c 'CREATE DATABASE signed' >/dev/null
dsn() { echo "postgres://postgres@127.0.0.1:$pgport/$1?sslmode=disable&pool_max_conns=$N"; }
for db in open signed; do
  "${psql[@]}" -d "$db" -f migrations/001_init.sql >/dev/null 2>&1
  "${psql[@]}" -d "$db" -c "INSERT INTO qa_pairs(question, answer)
    SELECT 'Question ' || i || ' about ' || md5(i::text), 'Answer ' || md5((i * 7)::text)
    FROM generate_series(1, $rows) i;" >/dev/null
done
printf '%s\n' "$password" | DATABASE_URL=$(dsn signed) "$admin" user add "$user" >/dev/null ||
  fail "could not add the account"
for db in open signed; do "${psql[@]}" -d "$db" -c 'VACUUM ANALYZE' >/dev/null; done
[ "$("${psql[@]}" -d open -tA -c 'SELECT count(*) FROM accounts')" = 0 ] || fail "database open has accounts"
[ "$("${psql[@]}" -d signed -tA -c 'SELECT count(*) FROM accounts')" = 1 ] || fail "database signed has no account"

declare -A vports=()
start_instance() {  # DATABASE
  local port
  port=$(free_port)
  PORT=$port DATABASE_URL=$(dsn "$1") "$bin" 2>"$work/veldrin.$1.log" &
  vpids[$1]=$!
  bench_pids+=("$!")
  vports[$1]=$port
  for _ in $(seq 1 300); do curl -sf -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
  kill -0 "${vpids[$1]}" 2>/dev/null || { cat "$work/veldrin.$1.log" >&2; fail "the service on $1 did not start"; }
}
start_instance open
start_instance signed

# Sign in once; the session cookie is what configuration b sends.
signed_base="http://127.0.0.1:${vports[signed]}"
code=$(curl -s -o /dev/null -D "$work/signin.head" -w '%{http_code}' \
  --data-urlencode "username=$user" --data-urlencode "password=$password" --data-urlencode "next=/qa" \
  "$signed_base/signin")
[ "$code" = 303 ] || fail "signing in answered $code"
token=$(sed -n 's/^[Ss]et-[Cc]ookie: veldrin_session=\([0-9a-f]\{64\}\);.*/\1/p' "$work/signin.head")
[ -n "$token" ] || { cat "$work/signin.head" >&2; fail "no session cookie after signing in"; }
cookie="veldrin_session=$token"

declare -A url=([a]="http://127.0.0.1:${vports[open]}/qa" [b]="$signed_base/qa" [c]="$signed_base/qa")
declare -A hdr=([a]="" [b]="Cookie: $cookie" [c]="")
declare -A dbof=([a]=open [b]=signed [c]=signed)
declare -A label=([a]="no account, no cookie" [b]="one account, signed in" [c]="one account, no cookie")

fetch() {  # CONFIG FILE: the page as wrk gets it; its status
  local args=(-s -o "$2" -w '%{http_code}')
  [ -n "${hdr[$1]}" ] && args+=(-H "${hdr[$1]}")
  curl "${args[@]}" "${url[$1]}"
}
# The first page as the table holds it (newest first).
mapfile -t first_page < <("${psql[@]}" -d open -tA -c 'SELECT question FROM qa_pairs ORDER BY id DESC LIMIT 10')
for k in a b c; do
  code=$(fetch "$k" "$work/page.$k")
  [ "$code" = 200 ] || fail "configuration $k: GET /qa answered $code"
  for s in "$rows pairs in the knowledge base" "${first_page[@]}"; do
    grep -qF -- "$s" "$work/page.$k" || fail "configuration $k: the page lacks \"$s\""
  done
  [ "$(grep -c 'class="pair"' "$work/page.$k")" = 10 ] || fail "configuration $k: the page does not hold 10 pairs"
done
grep -qF "Signed in as <strong>$user</strong>" "$work/page.b" || fail "configuration b is not signed in"
grep -qF 'name="csrf_token"' "$work/page.b" || fail "configuration b's page has no form token"
grep -qF 'href="/signin' "$work/page.c" || fail "configuration c's page has no Sign in link"
for s in 'Signed in as' 'href="/signin' 'csrf_token'; do
  ! grep -qF "$s" "$work/page.a" || fail "configuration a's page holds \"$s\""
done
! grep -qF 'Signed in as' "$work/page.c" || fail "configuration c's page says signed in"
echo "checked: GET /qa 200 with the newest 10 of $rows pairs in each; a plain, b signed in as $user, c with the Sign in link"
echo "page bytes: a $(wc -c <"$work/page.a"), b $(wc -c <"$work/page.b"), c $(wc -c <"$work/page.c")"

# Statements per request, from the server's log: each statement's execution
# is one line, prefixed with its database. Twenty requests each, one at a
# time, c after a wait past the instance's 1 s memory of whether accounts
# exist, so that its figure includes the refresh it does at most once a second.
"${psql[@]}" -d postgres -c "ALTER SYSTEM SET log_statement = 'all'" \
  -c "ALTER SYSTEM SET log_line_prefix = '%d|'" -c 'SELECT pg_reload_conf()' >/dev/null
sleep 0.5
count_statements() {  # CONFIG: statements per request over 20 requests
  local before after
  before=$(grep -cE "^${dbof[$1]}\\|LOG:  (execute|statement)" "$work/pg/server.log" || true)
  for _ in $(seq 1 20); do fetch "$1" /dev/null >/dev/null; done
  sleep 0.3  # the log is written by the server process, after the reply
  after=$(grep -cE "^${dbof[$1]}\\|LOG:  (execute|statement)" "$work/pg/server.log" || true)
  awk -v n=$((after - before)) 'BEGIN { printf "%.2f", n / 20 }'
}
declare -A stmts
for k in a b c; do stmts[$k]=$(count_statements "$k"); done
"${psql[@]}" -d postgres -c 'ALTER SYSTEM RESET log_statement' -c 'ALTER SYSTEM RESET log_line_prefix' \
  -c 'SELECT pg_reload_conf()' >/dev/null
sleep 0.5
echo "statements per request (20 requests each): a ${stmts[a]}, b ${stmts[b]}, c ${stmts[c]}"
grep -E '^signed\|LOG:  (execute|statement)' "$work/pg/server.log" | sed -E 's/^[^:]*:  (execute [^:]*|statement): //' | sort | uniq -c |
  sort -rn | head -5 | sed 's/^/  signed: /'

# CPU ticks used so far by the processes given (those still alive).
ticks_of() {  # PID...
  local p sum=0 t
  for p in "$@"; do
    t=$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$p/stat" 2>/dev/null) || continue
    sum=$((sum + ${t:-0}))
  done
  echo "$sum"
}
pg_pids() {  # the cluster's postmaster and its children (backends, writers)
  local pm
  pm=$(head -1 "$work/pg/postmaster.pid")
  echo "$pm"
  pgrep -P "$pm" || true
}
# One measurement: requests per second from wrk (failing on any non-2xx reply
# or socket error), then the CPU time per request, in microseconds, of the
# instance and of PostgreSQL. The CPU is read half a second before wrk ends:
# its end leaves requests in flight whose statements the instance abandons,
# closing those connections, and an ended process's time can no longer be read.
run_wrk() {  # CONFIG SECONDS
  local out args=(-t"$wrk_threads" -c"$conns" -d"$2s") w v0 v1 p0 p1 pids rps
  [ -n "${hdr[$1]}" ] && args+=(-H "${hdr[$1]}")
  mapfile -t pids < <(pg_pids)
  v0=$(ticks_of "${vpids[${dbof[$1]}]}")
  p0=$(ticks_of "${pids[@]}")
  wrk "${args[@]}" "${url[$1]}" >"$work/wrk.out" &
  w=$!
  sleep "$(awk -v s="$2" 'BEGIN { print s - 0.5 }')"
  v1=$(ticks_of "${vpids[${dbof[$1]}]}")
  mapfile -t pids < <(pg_pids)
  p1=$(ticks_of "${pids[@]}")
  wait "$w"
  out=$(cat "$work/wrk.out")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "$out" >&2
    fail "wrk saw failed requests in configuration $1"
  fi
  rps=$(awk '/Requests\/sec/ {print $2; found = 1} END {exit !found}' <<<"$out") || fail "no rate from wrk: $out"
  # Backends that started during the run count with all their time (p0 lacks them).
  awk -v rps="$rps" -v s="$2" -v hz="$(getconf CLK_TCK)" -v v=$((v1 - v0)) -v p=$((p1 - p0)) 'BEGIN {
    n = rps * (s - 0.5); printf "%s %.0f %.0f\n", rps, 1e6 * v / hz / n, 1e6 * p / hz / n }'
}

# Warm-up: pool connections open, statements prepared.
for k in a b c; do run_wrk "$k" 2 >/dev/null; done

echo "== $rounds interleaved rounds, ${secs}s per measurement; wrk: $wrk_threads thread(s), $conns keep-alive" \
  "connections; pool_max_conns=$N; req/s (CPU per request: service + PostgreSQL, in us)"
declare -A rate=([a]="" [b]="" [c]="") vcpu=([a]="" [b]="" [c]="") pcpu=([a]="" [b]="" [c]="")
order=(a b c)
for r in $(seq 1 "$rounds"); do
  line="round $r"
  for i in 0 1 2; do
    k=${order[$(((r - 1 + i) % 3))]}
    read -r v vc pc < <(run_wrk "$k" "$secs")
    rate[$k]+=" $v"
    vcpu[$k]+=" $vc"
    pcpu[$k]+=" $pc"
    line+=$(printf '  %s %7.1f (%s+%s us)' "$k" "$v" "$vc" "$pc")
  done
  echo "$line  (load $(loadavg))"
done
# The session is still live after the runs (a lookup that found it ended
# would have deleted its row).
[ "$("${psql[@]}" -d signed -tA -c 'SELECT count(*) FROM sessions')" = 1 ] || fail "the session ended during the run"

echo "== medians of $rounds rounds"
declare -A med
for k in a b c; do
  # shellcheck disable=SC2086 # space-separated numbers
  med[$k]=$(median ${rate[$k]})
  # shellcheck disable=SC2086
  printf '%s  %-24s median %8.1f req/s  (min %.1f, max %.1f); per request: %s statements, CPU %s us service + %s us PostgreSQL\n' \
    "$k" "${label[$k]}" "${med[$k]}" "$(printf '%s\n' ${rate[$k]} | sort -g | head -1)" "$(maximum ${rate[$k]})" \
    "${stmts[$k]}" "$(median ${vcpu[$k]})" "$(median ${pcpu[$k]})"
done
verdict=$(verdict_at_least "${med[b]}" "${med[a]}" 0.9)
echo "b / a (signed in vs no accounts): $(ratio "${med[b]}" "${med[a]}") (target >= 0.9): $verdict"
echo "c / a (reader vs no accounts):    $(ratio "${med[c]}" "${med[a]}") (for information)"
# b and c share an instance and a database: their ratio is the session's own
# cost (lookup, form token, the larger header), free of any difference
# between the two databases.
echo "b / c (signed in vs reader, same instance and database): $(ratio "${med[b]}" "${med[c]}") (for information)"
table_row "list page signed in vs no accounts" ">= 0.9x" "${med[b]} req/s" "${med[a]} req/s" \
  "$(ratio "${med[b]}" "${med[a]}")" "$verdict"
table_row "list page reader (accounts exist) vs no accounts" "-" "${med[c]} req/s" "${med[a]} req/s" \
  "$(ratio "${med[c]}" "${med[a]}")" "-"
echo "load average at the end: $(loadavg)"

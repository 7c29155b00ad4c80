# shellcheck shell=bash disable=SC2034,SC2154
# (name and secs come from the script; what this file sets is for it)
# Sourced by the fault and load scripts of this folder after they set
# $name (the scenario) and $secs; builds on bench/common.sh (free_port,
# start_bench_cluster, start_service_with_static, sample_rss, stop_all, ...).
# Gives them: a temporary folder $work, a PostgreSQL cluster with the
# database veldrin and its schema, the service started on request, the
# clients of clients.py, figures of the service process, and the verdict:
# each `check` that fails is counted, and `finish` prints PASS or FAIL and
# exits 1 on failure. Everything started here is stopped on exit.
# (the scripts run from the repository root)
bin=${VELDRIN_BIN:-$PWD/build/veldrin}
answer_bin=${VELDRIN_ANSWER_BIN:-$PWD/build/veldrin-answer}
if [ ! -x "$bin" ] || [ ! -x "$answer_bin" ]; then
  echo "build first (scripts/build.sh release)" >&2
  exit 1
fi
scripts/install.sh wrk curl

source bench/common.sh
bench_work "stress-$name"
clients=(python3 tests/stress/clients.py)
psql_bin=/usr/lib/postgresql/15/bin/psql
apid="" extra_pids=()
failures=0
stress_cleanup() {
  local p
  for p in "${extra_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$apid" ]; then kill "$apid" 2>/dev/null || true; fi
  rm -f "$work/sampling"
  stop_all
}
trap stress_cleanup EXIT

# Many sockets at once on the client side: take what the system allows.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# The cluster, with the database veldrin and its schema, and $1 pairs
# ("Question N about billing" / "Answer N").
start_cluster_with_pairs() {
  start_bench_cluster veldrin
  psql=("$psql_bin" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U postgres -d veldrin)
  "${psql[@]}" -f migrations/001_init.sql >/dev/null 2>&1 || true
  "${psql[@]}" -c "INSERT INTO qa_pairs(question, answer)
    SELECT 'Question ' || i || ' about billing', 'Answer ' || i FROM generate_series(1, $1) i" >/dev/null
}
sql() { "${psql[@]}" -tA -c "$1"; }

# The service with the repository's static files (and whatever the caller
# put in $work/static besides); $1: pool settings for the connection string.
# shellcheck disable=SC2120
start_service() {
  mkdir -p "$work/static"
  cp -r static/. "$work/static/"
  start_service_with_static veldrin "${1:-}"
}

# The bundled answer service on $aport (a free port unless set), over the
# same database; sets apid.
start_answer() {
  aport=${aport:-$(free_port)}
  PORT=$aport DATABASE_URL="postgres://postgres@127.0.0.1:$pgport/veldrin?sslmode=disable" \
    "$answer_bin" >/dev/null 2>>"$work/answer.log" &
  apid=$!
  for _ in $(seq 1 200); do curl -sf -o /dev/null "http://127.0.0.1:$aport/healthz" && return 0; sleep 0.1; done
  tail -5 "$work/answer.log" >&2
  fail "the answer service did not start"
}

# Figures of the service process.
fd_count() { find "/proc/$vpid/fd" -mindepth 1 -maxdepth 1 | wc -l; }
fd_targets() { find "/proc/$vpid/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' | sort; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$vpid/status"; }
alive() { kill -0 "$vpid" 2>/dev/null; }
# Connections the service holds to PostgreSQL (every client backend of the
# database but the one asking).
# The service's connections to the database: every client backend but this
# query's own and a scenario's psql sessions named lock_holder.
pg_conns() {
  sql "SELECT count(*) FROM pg_stat_activity WHERE datname = 'veldrin' AND backend_type = 'client backend'
       AND pid <> pg_backend_pid() AND application_name <> 'lock_holder'"
}
# HTTP status of GET $1 (000 when there was no reply within 5 s).
status_of() { curl -s -o /dev/null -m 5 -w '%{http_code}' "http://127.0.0.1:$vport$1" || true; }

# The descriptor count once the service has settled: the least seen over
# about $1 seconds (closing connections take a moment to go).
settled_fds() {  # SECONDS [COUNTER]
  local least=999999 n
  for _ in $(seq 1 $(($1 * 4))); do
    n=$("${2:-fd_count}")
    [ "$n" -lt "$least" ] && least=$n
    sleep 0.25
  done
  echo "$least"
}
# The service's descriptors that are not its database connections: the pool
# holds each of those twice (libpq's socket and the duplicate its event loop
# watches), and may open or close some within its bounds meanwhile.
fds_besides_db() {
  local inodes
  inodes=$(awk -v p=":$(printf '%04X' "$pgport")" '$3 ~ p "$" {print "socket:[" $10 "]"}' /proc/net/tcp /proc/net/tcp6)
  find "/proc/$vpid/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' | grep -cvxF -f <(echo "$inodes") || true
}

# A value from clients.py's "name: value" output in file $1.
figure() { awk -v k="$2:" '$1 == k {print $2; exit}' "$1"; }

# check CONDITION-COMMAND... -- MESSAGE: prints ok/FAILED and counts failures.
check() {
  local args=() msg
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  msg=$*
  if "${args[@]}"; then echo "  ok: $msg"; else echo "  FAILED: $msg"; failures=$((failures + 1)); fi
}
le() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 <= b + 0) }'; }
# The p99 (ms) a paced client may reach during a scenario given its p99
# alone: 3 x that + 50 ms, but at least 250 ms. The machine these runs share
# is busy with other work, so this guards against stalls (requests held up
# behind the scenario's traffic for a good part of a second, or failing),
# not against the slowing that a saturated machine brings anyway.
p99_bound() { awk -v a="$1" 'BEGIN { b = 3 * a + 50; print (b > 250 ? b : 250) }'; }

finish() {
  alive || { echo "  FAILED: the service is no longer running"; failures=$((failures + 1)); }
  echo "load average at the end: $(loadavg)"
  if [ "$failures" = 0 ]; then
    echo "PASS $name"
  else
    echo "--- service log (last lines) ---"
    tail -20 "$work/veldrin.log" || true
    echo "FAIL $name ($failures checks failed)"
    exit 1
  fi
}

# Sourced by the benchmark scripts: what they all need besides their own
# measurement. A script starts with `source bench/common.sh; bench_work NAME`.

# free_port: a free loopback port below the ephemeral range.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/ports.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }

# CPU ticks used so far by each process ("pid name ticks").
proc_ticks() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk '{
    pid = $1; sub(/^[0-9]+ \(/, ""); name = $0; sub(/\) [^)]*$/, "", name); gsub(/ /, "_", name)
    sub(/.*\) /, ""); print pid, name, $12 + $13 }'
}
# How busy the machine is over one second before anything starts: the share
# of all cores in use, and the processes (by name) using over 5% of one core.
busy_report() {
  local a b
  read -r _ a < <(head -1 /proc/stat)
  proc_ticks >"$work/ticks.0"
  sleep 1
  read -r _ b < <(head -1 /proc/stat)
  proc_ticks >"$work/ticks.1"
  awk -v a="$a" -v b="$b" 'BEGIN {
    split(a, x, " "); split(b, y, " "); t = 0
    for (i = 1; i <= 8; i++) t += y[i] - x[i]
    idle = (y[4] - x[4]) + (y[5] - x[5])
    printf "%.0f%% of all cores busy", (t > 0) ? 100 * (t - idle) / t : 0 }'
  awk -v hz="$(getconf CLK_TCK)" 'NR == FNR {t0[$1] = $3; next} {d[$2] += $3 - t0[$1]}
    END {for (k in d) if (d[k] * 100 / hz > 5) printf "%s%s %.0f%%", (n++ ? ", " : "; busy: "), k, d[k] * 100 / hz
         if (!n) printf "; no process above 5%% of a core"}' "$work/ticks.0" "$work/ticks.1"
}
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# A throwaway PostgreSQL cluster in $work/pg on a free port, with database
# $1 created; sets pgport. The script's clean-up stops it.
start_bench_cluster() {
  pgport=$(free_port)
  PG_CLUSTER_FAST=1 scripts/pg_cluster.sh start "$work/pg" "$pgport" >/dev/null
  /usr/lib/postgresql/15/bin/psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U postgres \
    -d postgres -c "CREATE DATABASE $1" >/dev/null
}

# Highest VmRSS (kB) of the service ($vpid) while the file $work/sampling
# exists, read every 50 ms (the FIFO below only serves to wait).
sample_rss() {
  local peak=0 k v _
  while [ -e "$work/sampling" ]; do
    while read -r k v _; do
      [ "$k" = VmRSS: ] && { [ "$v" -gt "$peak" ] && peak=$v; break; }
    done <"/proc/$vpid/status"
    read -r -t 0.05 <>"$work/tick" || true
  done
  echo "$peak"
}

# One row of bench/run.sh's table, appended to the file $BENCH_TABLE names
# (nothing when run alone): what was measured, the target, veldrin's figure,
# the reference's, their ratio, the verdict ("met", "MISSED" or "-").
table_row() {
  [ -z "${BENCH_TABLE:-}" ] || printf '%s|%s|%s|%s|%s|%s\n' "$@" >>"$BENCH_TABLE"
}
# "met" when A / B >= T, else "MISSED".
verdict_at_least() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { print ((a / b >= t) ? "met" : "MISSED") }'; }

# The median and the largest of the numbers given; a / b to two decimals.
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
  print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
maximum() { printf '%s\n' "$@" | sort -g | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# bench_work NAME: a fresh folder $work (/tmp/veldrin-NAME.XXXXXX) that the
# postgres user can enter (the bench cluster lives in it), removed with
# everything the script started when the script exits, however it exits.
bench_work() {
  work=$(mktemp -d "/tmp/veldrin-$1.XXXXXX")
  chmod 755 "$work"
  mkfifo "$work/tick"
  trap stop_all EXIT
}

# What stop_all ends: the service ($vpid), the answer service ($apid), any
# other process the script appends to bench_pids, every nginx whose pid file
# is $work/nginx.pid or in a folder $work/nginx*, and the cluster in $work/pg.
vpid=""
apid=""
bench_pids=()
stop_all() {
  local p f
  for p in $vpid $apid "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "$work"/nginx.pid "$work"/nginx*/nginx.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  [ -d "$work/pg" ] && scripts/pg_cluster.sh stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}

# start_nginx PORT MAIN <<NGX ... NGX: nginx with MAIN as its top-level
# directives (worker_processes, events, ...) and its standard input inside its
# http block, which should listen on 127.0.0.1:PORT. Its pid file, error log
# and temporary folders are under $work/nginx, so it writes nothing outside
# $work. Waits until PORT accepts connections.
start_nginx() {
  local port=$1 main=$2 http d=$work/nginx
  http=$(cat)
  mkdir -p "$d"
  cat >"$work/nginx.conf" <<NGX
$main
pid $d/nginx.pid;
error_log $d/error.log;
http {
  client_body_temp_path $d/body;
  proxy_temp_path $d/proxy;
  fastcgi_temp_path $d/fastcgi;
  uwsgi_temp_path $d/uwsgi;
  scgi_temp_path $d/scgi;
$http
}
NGX
  nginx -p "$d" -e "$d/error.log" -c "$work/nginx.conf" </dev/null || fail "nginx did not start"
  wait_port "$port" || { cat "$d/error.log" >&2; fail "nginx does not accept connections"; }
}
# nginx_workers COUNT: the pids of that nginx's workers, once COUNT of them
# run (the master forks them after it starts listening).
nginx_workers() {
  local w
  for _ in $(seq 1 100); do
    w=$(pgrep -f "nginx: worker process" -P "$(cat "$work/nginx/nginx.pid")" | paste -sd' ')
    [ "$(wc -w <<<"$w")" -ge "$1" ] && { echo "$w"; return; }
    sleep 0.1
  done
  fail "nginx has not started $1 workers: $w"
}

# Starts DIR/build/veldrin-answer from DIR (so that it applies DIR's schema
# script) on database DB of the bench cluster, on a free port, its log in
# LOG, and waits for its start-up line (up to 10 minutes: it builds the
# search indexes at start). Sets aport and apid.
start_answer() {  # DIR DB LOG
  local dir=$1 db=$2 log=$3
  aport=$(free_port)
  (cd "$dir" && PORT=$aport DATABASE_URL="postgres://postgres@127.0.0.1:$pgport/$db?sslmode=disable" \
    exec build/veldrin-answer) 2>"$log" &
  apid=$!
  for _ in $(seq 1 6000); do
    grep -q "answer service listening" "$log" && break
    kill -0 "$apid" 2>/dev/null || { cat "$log" >&2; fail "veldrin-answer ended"; }
    sleep 0.1
  done
  grep -q "answer service listening" "$log" || fail "veldrin-answer did not start"
}

# Starts the service ($bin) on a free port from a folder of its own,
# $work/root, whose static/ holds the files the caller put in $work/static;
# everything else it reads comes from the repository. Needs the bench cluster
# (database $1; $2, when given, adds pool settings to the connection string,
# e.g. "pool_max_conns=2"). Sets vport and vpid; its log goes to
# $work/veldrin.log.
start_service_with_static() {
  local root=$work/root d
  mkdir -p "$root"
  cp -r "$work/static" "$root/static"
  for d in internal migrations; do [ -e "$d" ] && ln -s "$PWD/$d" "$root/$d"; done
  vport=$(free_port)
  (cd "$root" && PORT=$vport \
    DATABASE_URL="postgres://postgres@127.0.0.1:$pgport/$1?sslmode=disable${2:+&$2}" \
    exec "$bin" >/dev/null 2>"$work/veldrin.log") &
  vpid=$!
  for _ in $(seq 1 300); do curl -sf -o /dev/null "http://127.0.0.1:$vport/" && break; sleep 0.1; done
  kill -0 "$vpid" 2>/dev/null || { cat "$work/veldrin.log" >&2; fail "the service did not start"; }
}

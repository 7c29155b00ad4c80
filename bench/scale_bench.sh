#!/usr/bin/env bash
# Throughput across instances: the list page through nginx in front of 1, 2
# and 4 instances of the service, on one throwaway PostgreSQL, in one run.
#
#   bench/scale_bench.sh [rounds]    (default 3 interleaved rounds)
#   env: BENCH_SECONDS (per measurement, default 5), CONNS (wrk connections, default 32)
#
# GET /qa?page=3&sort=question_asc over 10,000 pairs (as bench/qa_bench.sh),
# wrk with 1 thread and CONNS keep-alive connections to nginx (one worker,
# keep-alive to the instances), and the same page straight from one instance
# as the reference for what the nginx hop costs. Four instances run all along
# (each with its default pool of max(4, cores) connections); three nginx
# servers balance over the first 1, 2 and 4 of them. Each round measures
# every layout, the order rotating from round to round; the medians, the
# ratio against one instance and per added instance are printed, with the
# CPU each side used during the measurement (PostgreSQL's processes, the
# instances, nginx, and the rest: wrk and whatever else runs), read from
# /proc over all but the last half second, as a share of all cores. On a machine of few cores the instances
# share the cores with PostgreSQL, nginx and wrk: the point is that adding
# instances costs no throughput (nothing serialises) and where the cores go.
# Run scripts/build.sh release first.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
rounds=${1:-3}
secs=${BENCH_SECONDS:-5}
conns=${CONNS:-32}
rows=10000
bin=build/veldrin
[ -x "$bin" ] || { echo "build $bin first (scripts/build.sh release)" >&2; exit 1; }

scripts/install.sh wrk curl nginx-light

source bench/common.sh
bench_work scalebench
source scripts/cluster_lib.sh
vpids=()

echo "machine: $(nproc) cores shared by wrk, nginx, the instances and PostgreSQL; load average $(loadavg)"
echo "over the second before starting: $(busy_report)"

start_bench_cluster bench
cl_psql "$pgport" bench -f migrations/001_init.sql >/dev/null 2>&1
cl_psql "$pgport" bench -c "INSERT INTO qa_pairs(question, answer)
  SELECT 'Question ' || i || ' about ' || md5(i::text), 'Answer ' || md5((i * 7)::text) FROM generate_series(1, $rows) i" >/dev/null
cl_psql "$pgport" bench -c 'VACUUM ANALYZE qa_pairs' >/dev/null

dsn="postgres://postgres@127.0.0.1:$pgport/bench?sslmode=disable"
base=$(cl_free_block) || fail "no block of free ports"  # below the ephemeral range
ports=()
for i in 1 2 3 4; do
  ports+=("$((base + i))")
  cl_start_process "$work/veldrin-$i" "$bin" "${ports[$((i - 1))]}" / DATABASE_URL="$dsn"
  vpids+=("$(cat "$work/veldrin-$i.pid")")
  bench_pids+=("${vpids[-1]}")
done
declare -A url
url[direct]="http://127.0.0.1:${ports[0]}"
for n in 1 2 4; do
  p=$((base + 4 + n))
  cl_start_nginx "$work/nginx-$n" "$p" "${ports[@]:0:$n}"
  url[$n]="http://127.0.0.1:$p"
done
path="/qa?page=3&sort=question_asc"
for k in direct 1 2 4; do
  curl -s "${url[$k]}$path" | grep -q "$rows pairs in the knowledge base" || fail "$k: the list page is not right"
done

# "pid group" for every process of this run that is not wrk.
groups() {
  local p c pm
  for p in "${vpids[@]}"; do echo "$p veldrin"; done
  pm=$(head -1 "$work/pg/postmaster.pid")
  echo "$pm postgres"
  for c in $(pgrep -P "$pm"); do echo "$c postgres"; done
  for n in 1 2 4; do
    p=$(cat "$work/nginx-$n/nginx.pid")
    echo "$p nginx"
    for c in $(pgrep -P "$p"); do echo "$c nginx"; done
  done
}
all_ticks() { awk '/^cpu / { t = 0; for (i = 2; i <= 9; i++) t += $i; print t, $5 + $6 }' /proc/stat; }

# One measurement: requests per second, then the CPU shares (percent of all
# cores) of postgres, the instances, nginx and the rest.
measure() {  # KEY
  local out rps a b
  groups >"$work/groups"
  proc_ticks >"$work/t0"
  a=$(all_ticks)
  wrk -t1 -c"$conns" -d"${secs}s" "${url[$1]}$path" >"$work/wrk.out" &
  local w=$!
  # The CPU is read half a second before wrk ends: its end leaves requests
  # in flight, whose statements the instances abandon, closing those
  # connections, and an ended process's time can no longer be read.
  sleep "$(awk -v s="$secs" 'BEGIN { print s - 0.5 }')"
  b=$(all_ticks)
  proc_ticks >"$work/t1"
  # Connections opened during the run (to replace those the previous run's
  # end closed) count with all their time.
  groups >>"$work/groups"
  wait "$w"
  out=$(cat "$work/wrk.out")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "$out" >&2; fail "wrk saw failed requests ($1)"; fi
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  awk -v a="$a" -v b="$b" -v rps="$rps" '
    FILENAME == ARGV[1] { g[$1] = $2; next }
    FILENAME == ARGV[2] { t0[$1] = $3; next }
    ($1 in g) { used[g[$1]] += $3 - (($1 in t0) ? t0[$1] : 0) }
    END {
      split(a, x, " "); split(b, y, " "); total = y[1] - x[1]; busy = total - (y[2] - x[2])
      rest = busy - used["postgres"] - used["veldrin"] - used["nginx"]
      printf "%s %.0f %.0f %.0f %.0f %.0f\n", rps, 100 * used["postgres"] / total, 100 * used["veldrin"] / total,
        100 * used["nginx"] / total, 100 * rest / total, 100 * busy / total }' "$work/groups" "$work/t0" "$work/t1"
}

for k in direct 1 2 4; do wrk -t1 -c"$conns" -d2s "${url[$k]}$path" >/dev/null; done  # warm-up
echo "== $rounds interleaved rounds, ${secs}s each; wrk 1 thread, $conns keep-alive connections; GET $path over $rows pairs"
declare -A rate share
layouts=(direct 1 2 4)
for r in $(seq 1 "$rounds"); do
  for j in 0 1 2 3; do
    k=${layouts[$(((j + r - 1) % 4))]}
    read -r rps pg ve ng rest busy < <(measure "$k")
    rate[$k]+=" $rps"
    share[$k]+="|$pg $ve $ng $rest $busy"
    printf 'round %d %-14s %9.1f req/s   CPU of all cores: postgres %3d%%  instances %3d%%  nginx %3d%%  rest %3d%%  (busy %3d%%, load %s)\n' \
      "$r" "$( [ "$k" = direct ] && echo "1, no nginx" || echo "$k behind nginx")" "$rps" "$pg" "$ve" "$ng" "$rest" "$busy" "$(loadavg)"
  done
done

# Medians of each CPU column of a layout.
shares() {  # KEY
  local col out=""
  for col in 1 2 3 4 5; do
    # shellcheck disable=SC2046 # numbers
    out+=" $(median $(tr '|' '\n' <<<"${share[$1]}" | awk -v c="$col" 'NF { print $c }'))"
  done
  echo "$out"
}
echo "== medians of $rounds rounds"
# shellcheck disable=SC2086 # the lists are space-separated numbers
one=$(median ${rate[1]})
prev=$one
prev_n=1
for k in direct 1 2 4; do
  # shellcheck disable=SC2086
  v=$(median ${rate[$k]})
  read -r pg ve ng rest busy < <(shares "$k")
  if [ "$k" = direct ]; then
    label="1 instance, no nginx"
    note="(the nginx hop: 1 behind nginx is $(awk -v a="$one" -v b="$v" 'BEGIN { printf "%.2f", a / b }') of this)"
  else
    label="$k behind nginx"
    note="x$(awk -v a="$v" -v b="$one" 'BEGIN { printf "%.2f", a / b }') of one instance"
    if [ "$k" != 1 ]; then
      note+=", x$(awk -v a="$v" -v b="$prev" -v n="$k" -v m="$prev_n" 'BEGIN { printf "%.2f", (a / b) }') from $prev_n"
    fi
    prev=$v prev_n=$k
  fi
  printf '%-22s %9.1f req/s  %s; CPU postgres %s%% instances %s%% nginx %s%% rest %s%% (busy %s%%)\n' \
    "$label" "$v" "$note" "$pg" "$ve" "$ng" "$rest" "$busy"
  if [ "$k" != direct ] && [ "$k" != 1 ]; then
    table_row "list page through nginx, $k instances vs 1 (PostgreSQL $pg% of all cores)" "-" "$v req/s" \
      "$one req/s" "$(awk -v a="$v" -v b="$one" 'BEGIN { printf "%.2f", a / b }')" "-"
  fi
done
echo "load average at the end: $(loadavg)"

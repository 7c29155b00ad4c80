#!/usr/bin/env bash
# Static files: the service (build/veldrin, GET /static/...) against nginx
# serving the same two files from a directory of its own, in one run.
#
#   bench/files_bench.sh [rounds]    (default 3 interleaved rounds)
#   env: BENCH_SECONDS (per measurement, default 5)
#
# The files: a 1 KiB stylesheet (site.css) and 1 MiB of random bytes
# (blob.bin). nginx runs with sendfile on, tcp_nopush on, no open-file cache,
# its access log on (the service logs every request too), as many workers as
# cores (the service runs an event loop per core). wrk: 1 thread, 32 keep-alive connections. Each round
# measures both servers on both files, the one going first alternating from
# round to round; the medians are printed with their ratios, the CPU time each
# request cost each server (from /proc over the measurement) and wrk's median
# latency. Then 64 clients download the large file for a while and the
# service's resident memory is sampled (VmRSS every 50 ms): it must stay flat.
# Run scripts/build.sh release first; VELDRIN_BIN names another build to measure.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
rounds=${1:-3}
secs=${BENCH_SECONDS:-5}
conns=32
bin=${VELDRIN_BIN:-$PWD/build/veldrin}
[ -x "$bin" ] || { echo "build $bin first (scripts/build.sh release)" >&2; exit 1; }

scripts/install.sh wrk nginx-light curl

source bench/common.sh
bench_work filesbench

echo "machine: $(nproc) cores shared by wrk and the server; load average $(loadavg)"
echo "over the second before starting: $(busy_report)"

mkdir -p "$work/static" "$work/html/static"
head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$work/static/site.css"
head -c $((1 << 20)) /dev/urandom >"$work/static/blob.bin"
cp "$work/static/site.css" "$work/static/blob.bin" "$work/html/static/"
start_bench_cluster veldrin
start_service_with_static veldrin

nport=$(free_port)
start_nginx "$nport" "worker_processes auto;
events { worker_connections 4096; }" <<NGX
  access_log $work/nginx-access.log;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/css css; application/octet-stream bin; }
  server { listen 127.0.0.1:$nport; root $work/html; }
NGX
npids=$(nginx_workers "$(nproc)")

# Both servers must answer with the same bytes.
for f in site.css blob.bin; do
  curl -sf "http://127.0.0.1:$vport/static/$f" | cmp -s - "$work/static/$f" || fail "veldrin: wrong $f"
  curl -sf "http://127.0.0.1:$nport/static/$f" | cmp -s - "$work/static/$f" || fail "nginx: wrong $f"
done

ticks_of() {  # PIDS...: CPU ticks used so far by these processes and their threads
  local t=0 p
  for p in "$@"; do
    t=$((t + $(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$p/stat")))
  done
  echo "$t"
}
# One measurement: "req/s bytes/s µs-of-server-CPU-per-request median-latency".
measure() {  # URL PIDS...
  local url=$1 out t0 t1
  shift
  t0=$(ticks_of "$@")
  out=$(wrk -t1 -c"$conns" -d"${secs}s" --latency "$url")
  t1=$(ticks_of "$@")
  grep -qE 'Non-2xx|Socket errors' <<<"$out" && { echo "$out" >&2; fail "wrk saw failures on $url"; }
  awk -v dt=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" '
    function bytes(s) { if (s ~ /GB$/) return s * 1073741824; if (s ~ /MB$/) return s * 1048576;
                        if (s ~ /KB$/) return s * 1024; return s + 0 }
    function ms(s) { if (s ~ /us$/) return s / 1000; if (s ~ /ms$/) return s + 0; return s * 1000 }
    /requests in/ { n = $1 }
    /Requests\/sec/ { rps = $2 }
    /Transfer\/sec/ { bps = bytes($2) }
    /^ +50%/ { lat = ms($2) }
    END { printf "%s %.0f %.1f %.2f\n", rps, bps, dt / hz * 1e6 / n, lat }' <<<"$out"
}

# Warm-up.
wrk -t1 -c"$conns" -d1s "http://127.0.0.1:$vport/static/site.css" >/dev/null
wrk -t1 -c"$conns" -d1s "http://127.0.0.1:$nport/static/site.css" >/dev/null

echo "== $rounds interleaved rounds of ${secs}s; wrk: 1 thread, $conns keep-alive connections"
declare -A col
for r in $(seq 1 "$rounds"); do
  for f in site.css blob.bin; do
    order="v n"
    [ $((r % 2)) = 0 ] && order="n v"
    for side in $order; do
      if [ "$side" = v ]; then
        read -r rps bps cpu lat < <(measure "http://127.0.0.1:$vport/static/$f" "$vpid")
      else
        # shellcheck disable=SC2086 # the worker pids
        read -r rps bps cpu lat < <(measure "http://127.0.0.1:$nport/static/$f" $npids)
      fi
      col[$side.$f.rps]+=" $rps"
      col[$side.$f.bps]+=" $bps"
      col[$side.$f.cpu]+=" $cpu"
      col[$side.$f.lat]+=" $lat"
      printf 'round %d %-8s %-7s %10.0f req/s %8.1f MB/s  %6.1f µs CPU/req  median latency %6.2f ms  (load %s)\n' \
        "$r" "$f" "$([ "$side" = v ] && echo veldrin || echo nginx)" "$rps" \
        "$(awk -v b="$bps" 'BEGIN{print b / 1048576}')" "$cpu" "$lat" "$(loadavg)"
    done
  done
done

echo "== medians of $rounds rounds"
# shellcheck disable=SC2086 # the lists are space-separated numbers
for f in site.css blob.bin; do
  vr=$(median ${col[v.$f.rps]}) nr=$(median ${col[n.$f.rps]})
  vb=$(median ${col[v.$f.bps]}) nb=$(median ${col[n.$f.bps]})
  vc=$(median ${col[v.$f.cpu]}) nc=$(median ${col[n.$f.cpu]})
  vl=$(median ${col[v.$f.lat]}) nl=$(median ${col[n.$f.lat]})
  if [ "$f" = site.css ]; then
    table_row "static 1 KiB file vs nginx (requests/s)" ">= 1.0x" "$vr req/s" "$nr req/s" "$(ratio "$vr" "$nr")" \
      "$(verdict_at_least "$vr" "$nr" 1.0)"
    target="requests/s ratio $(ratio "$vr" "$nr") (target >= 1.0): $(awk -v a="$vr" -v b="$nr" 'BEGIN{print (a/b >= 1.0) ? "met" : "MISSED"}')"
  else
    table_row "static 1 MiB file vs nginx (bytes/s)" ">= 0.95x" "$(awk -v b="$vb" 'BEGIN { printf "%.0f MB/s", b / 1048576 }')" \
      "$(awk -v b="$nb" 'BEGIN { printf "%.0f MB/s", b / 1048576 }')" "$(ratio "$vb" "$nb")" "$(verdict_at_least "$vb" "$nb" 0.95)"
    target="bytes/s ratio $(ratio "$vb" "$nb") (target >= 0.95): $(awk -v a="$vb" -v b="$nb" 'BEGIN{print (a/b >= 0.95) ? "met" : "MISSED"}')"
  fi
  printf '%-8s veldrin %9.0f req/s %8.1f MB/s %6.1f µs/req %6.2f ms | nginx %9.0f req/s %8.1f MB/s %6.1f µs/req %6.2f ms | %s\n' \
    "$f" "$vr" "$(awk -v b="$vb" 'BEGIN{print b / 1048576}')" "$vc" "$vl" \
    "$nr" "$(awk -v b="$nb" 'BEGIN{print b / 1048576}')" "$nc" "$nl" "$target"
done

# Memory while 64 clients download the large file.
before=$(awk '/^VmRSS/ {print $2}' "/proc/$vpid/status")
touch "$work/sampling"
sample_rss >"$work/rss" &
sampler=$!
wrk -t1 -c64 -d"${secs}s" "http://127.0.0.1:$vport/static/blob.bin" >/dev/null
rm -f "$work/sampling"
wait "$sampler"
awk -v b="$before" -v p="$(cat "$work/rss")" 'BEGIN {
  printf "64 clients downloading the 1 MiB file: resident memory %.1f MB before, peak %.1f MB during\n", b / 1024, p / 1024 }'
table_row "resident memory while 64 clients download 1 MiB" "flat" \
  "$(awk -v b="$before" -v p="$(cat "$work/rss")" 'BEGIN { printf "%.1f -> %.1f MB", b / 1024, p / 1024 }')" "-" "-" \
  "$(awk -v b="$before" -v p="$(cat "$work/rss")" 'BEGIN { print (p <= b * 1.1 + 1024) ? "met" : "MISSED" }')"
echo "load average at the end: $(loadavg)"

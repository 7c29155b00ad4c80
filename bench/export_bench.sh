#!/usr/bin/env bash
# Export of a million pairs: `veldrin-admin export` as CSV, and the download
# of GET /qa/export?format=csv from the running service (build/veldrin) with
# `curl -o`, against psql's `\copy qa_pairs TO file CSV` of the same table, in
# the same run, in interleaved rounds (the order turning each round); medians,
# the ratios (target for the tool: at least 0.8 of psql's rate), the tool's
# peak resident memory in each round, and the service's resident memory
# before the rounds, after each download and at its peak during the rounds
# (VmHWM, reset before them): both must stay flat, they stream. The download
# must be byte for byte the tool's file. psql checks nothing and neutralises
# no formula; the tool and the service also write CRLF and a byte-order mark.
#
#   bench/export_bench.sh [rounds] (default 5)   env: PAIRS (default 1000000)
# Run scripts/build.sh release first.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
rounds=${1:-5}
pairs=${PAIRS:-1000000}
admin=build/veldrin-admin
service=build/veldrin
for b in "$admin" "$service"; do
  [ -x "$b" ] || { echo "build $b first (scripts/build.sh release)" >&2; exit 1; }
done
PGBIN=/usr/lib/postgresql/15/bin

source bench/common.sh
bench_work exportbench

echo "machine: $(nproc) cores; load average $(loadavg)"
echo "over the second before starting: $(busy_report)"
start_bench_cluster bench
psql=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U postgres -d bench)
dsn="postgres://postgres@127.0.0.1:$pgport/bench?sslmode=disable"
"${psql[@]}" -f migrations/001_init.sql >/dev/null 2>&1
# Texts of the shapes a knowledge base holds: a sentence-long question, a
# paragraph-long answer, now and then a comma, a quote or a line break.
"${psql[@]}" -c "INSERT INTO qa_pairs(question, answer)
  SELECT 'How do I ' || md5(i::text) || ' the ' || (i % 97) || 'th printer?',
         'Open the settings, then ' || md5((i * 7)::text) || ', \"' || (i % 13) || '\" and ' ||
         repeat(md5((i * 3)::text) || ' ', 3) || CASE WHEN i % 10 = 0 THEN E'\\nSee also: ' || i ELSE '' END
  FROM generate_series(1, $pairs) i" >/dev/null
"${psql[@]}" -c 'VACUUM ANALYZE qa_pairs' >/dev/null
echo "table: $pairs pairs, $("${psql[@]}" -tA -c "SELECT pg_size_pretty(pg_table_size('qa_pairs'))")"

# The service, on the same database, with the default pool.
vport=$(free_port)
PORT=$vport DATABASE_URL=$dsn "$service" 2>"$work/veldrin.log" &
vpid=$!
for _ in $(seq 1 100); do curl -sf -o /dev/null "http://127.0.0.1:$vport/" && break; sleep 0.1; done
kill -0 "$vpid" 2>/dev/null || { cat "$work/veldrin.log" >&2; echo "the service did not start" >&2; exit 1; }
vm() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$vpid/status"; }  # VmRSS or VmHWM, kB
rss_before=$(vm VmRSS)
hwm_start=$(vm VmHWM)
# From here VmHWM is the peak of the rounds alone (5 resets it to VmRSS).
echo 5 >"/proc/$vpid/clear_refs"

now() { date +%s.%N; }
declare -a t_tool t_psql t_http rss rss_http
checked=
for r in $(seq 1 "$rounds"); do
  all=(tool http psql)
  order=()
  for i in 0 1 2; do order+=("${all[$(((i + r) % 3))]}"); done
  line="round $r"
  for who in "${order[@]}"; do
    rm -f "$work/out.csv"
    if [ "$who" = tool ]; then
      s=$(now)
      DATABASE_URL=$dsn /usr/bin/time -f %M -o "$work/rss" "$admin" export -o "$work/out.csv" >/dev/null
      e=$(now)
      t_tool+=("$(echo "$e - $s" | bc)")
      rss+=("$(cat "$work/rss")")
      line+="  tool $(printf %.2f "${t_tool[-1]}") s ($(($(stat -c %s "$work/out.csv") / 1048576)) MiB, peak RSS ${rss[-1]} kB)"
      [ -n "$checked" ] || cp "$work/out.csv" "$work/tool.csv"
    elif [ "$who" = http ]; then
      s=$(now)
      code=$(curl -sS -o "$work/out.csv" -w '%{http_code}' "http://127.0.0.1:$vport/qa/export?format=csv")
      e=$(now)
      [ "$code" = 200 ] || { echo "the download answered $code" >&2; exit 1; }
      t_http+=("$(echo "$e - $s" | bc)")
      rss_http+=("$(vm VmRSS)")
      line+="  http $(printf %.2f "${t_http[-1]}") s ($(($(stat -c %s "$work/out.csv") / 1048576)) MiB, service RSS ${rss_http[-1]} kB)"
      if [ -z "$checked" ] && [ -f "$work/tool.csv" ]; then
        cmp -s "$work/out.csv" "$work/tool.csv" || { echo "the download differs from the tool's file" >&2; exit 1; }
        checked=yes
      fi
    else
      s=$(now)
      "${psql[@]}" -c "\\copy qa_pairs TO '$work/out.csv' CSV"
      e=$(now)
      t_psql+=("$(echo "$e - $s" | bc)")
      line+="  psql $(printf %.2f "${t_psql[-1]}") s ($(($(stat -c %s "$work/out.csv") / 1048576)) MiB)"
    fi
  done
  echo "$line  (load $(loadavg))"
done
mt=$(median "${t_tool[@]}")
mp=$(median "${t_psql[@]}")
mh=$(median "${t_http[@]}")
echo "median: tool $mt s, http $mh s, psql $mp s"
awk -v t="$mt" -v h="$mh" -v p="$mp" -v n="$pairs" 'BEGIN {
  printf "rate: tool %.0f pairs/s, http %.0f pairs/s, psql %.0f pairs/s; tool / psql = %.2f (target >= 0.8): %s; http / psql = %.2f\n",
    n / t, n / h, n / p, p / t, (p / t >= 0.8) ? "met" : "MISSED", p / h }'
echo "peak resident memory of the tool by round (kB): ${rss[*]}"
echo "resident memory of the service (kB): before the rounds $rss_before (peak of start-up $hwm_start), after each download ${rss_http[*]}, peak during the rounds (VmHWM) $(vm VmHWM)"
[ -n "$checked" ] && echo "the download is byte for byte the tool's file"
echo "load average at the end: $(loadavg)"

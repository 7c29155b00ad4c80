#!/usr/bin/env bash
# Export of a million pairs: `veldrin-admin export` as CSV against psql's
# `\copy qa_pairs TO file CSV` of the same table, in the same run, in
# interleaved rounds (the order turning each round); medians, the ratio
# (target: at least 0.8 of psql's rate) and the tool's peak resident memory
# in each round (it must stay flat: it streams). psql checks nothing and
# neutralises no formula; the tool also writes CRLF and a byte-order mark.
#
#   bench/export_bench.sh [rounds] (default 5)   env: PAIRS (default 1000000)
# Run scripts/build.sh release first.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
rounds=${1:-5}
pairs=${PAIRS:-1000000}
admin=build/veldrin-admin
[ -x "$admin" ] || { echo "build $admin first (scripts/build.sh release)" >&2; exit 1; }
PGBIN=/usr/lib/postgresql/15/bin

work=$(mktemp -d /tmp/veldrin-exportbench.XXXXXX)
chmod 755 "$work"
cleanup() {
  scripts/pg_cluster.sh stop "$work/pg" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
source bench/common.sh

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

now() { date +%s.%N; }
declare -a t_tool t_psql rss
for r in $(seq 1 "$rounds"); do
  order=(tool psql)
  [ $((r % 2)) -eq 0 ] && order=(psql tool)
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
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
mt=$(median "${t_tool[@]}")
mp=$(median "${t_psql[@]}")
echo "median: tool $mt s, psql $mp s"
awk -v t="$mt" -v p="$mp" -v n="$pairs" 'BEGIN {
  printf "rate: tool %.0f pairs/s, psql %.0f pairs/s; tool / psql = %.2f (target >= 0.8): %s\n",
    n / t, n / p, p / t, (p / t >= 0.8) ? "met" : "MISSED" }'
echo "peak resident memory of the tool by round (kB): ${rss[*]}"
echo "load average at the end: $(loadavg)"

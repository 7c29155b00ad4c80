#!/usr/bin/env bash
# Import of a million pairs from CSV: `veldrin-admin import` against psql's
# `\copy qa_pairs(question, answer) FROM file CSV HEADER` of the same file
# into the same table (same indexes and triggers, emptied before each run),
# in the same run, in interleaved rounds (the order turning each round);
# medians, the ratio (target: at least 0.8 of psql's rate) and the tool's
# peak resident memory in each round (target: below 100 MB). psql checks
# nothing and looks for no duplicate: its rate is the limit.
#
#   bench/import_bench.sh [rounds] (default 3)   env: PAIRS (default 1000000)
# Run scripts/build.sh release first.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
rounds=${1:-3}
pairs=${PAIRS:-1000000}
admin=build/veldrin-admin
[ -x "$admin" ] || { echo "build $admin first (scripts/build.sh release)" >&2; exit 1; }
PGBIN=/usr/lib/postgresql/15/bin

source bench/common.sh
bench_work importbench

echo "machine: $(nproc) cores; load average $(loadavg)"
echo "over the second before starting: $(busy_report)"
start_bench_cluster bench
psql=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U postgres -d bench)
dsn="postgres://postgres@127.0.0.1:$pgport/bench?sslmode=disable"
"${psql[@]}" -f migrations/001_init.sql >/dev/null 2>&1
# The file: texts of the shapes a knowledge base holds (a sentence-long
# question, a paragraph-long answer, now and then a comma, a quote or a line
# break), each question once, with a header row, as a spreadsheet saves it.
"${psql[@]}" -c "\\copy (SELECT 'How do I ' || md5(i::text) || ' the ' || (i % 97) || 'th printer?' AS question,
         'Open the settings, then ' || md5((i * 7)::text) || ', \"' || (i % 13) || '\" and ' ||
         repeat(md5((i * 3)::text) || ' ', 3) || CASE WHEN i % 10 = 0 THEN E'\\nSee also: ' || i ELSE '' END AS answer
  FROM generate_series(1, $pairs) i) TO '$work/pairs.csv' CSV HEADER"
echo "file: $pairs pairs, $(($(stat -c %s "$work/pairs.csv") / 1048576)) MiB of CSV"

empty() { "${psql[@]}" -c 'TRUNCATE qa_pairs, qa_words, qa_versions RESTART IDENTITY; CHECKPOINT' >/dev/null; }
count() { "${psql[@]}" -tA -c 'SELECT count(*) FROM qa_pairs'; }
now() { date +%s.%N; }
declare -a t_tool t_psql rss
for r in $(seq 1 "$rounds"); do
  order=(tool psql)
  [ $((r % 2)) -eq 0 ] && order=(psql tool)
  line="round $r"
  for who in "${order[@]}"; do
    empty
    if [ "$who" = tool ]; then
      s=$(now)
      DATABASE_URL=$dsn /usr/bin/time -f %M -o "$work/rss" "$admin" import "$work/pairs.csv" >"$work/report"
      e=$(now)
      t_tool+=("$(echo "$e - $s" | bc)")
      rss+=("$(cat "$work/rss")")
      [ "$(count)" = "$pairs" ] || fail "the tool stored $(count) pairs: $(cat "$work/report")"
      line+="  tool $(printf %.2f "${t_tool[-1]}") s (peak RSS ${rss[-1]} kB)"
    else
      s=$(now)
      "${psql[@]}" -c "\\copy qa_pairs(question, answer) FROM '$work/pairs.csv' CSV HEADER"
      e=$(now)
      t_psql+=("$(echo "$e - $s" | bc)")
      [ "$(count)" = "$pairs" ] || fail "psql stored $(count) pairs"
      line+="  psql $(printf %.2f "${t_psql[-1]}") s"
    fi
  done
  echo "$line  (load $(loadavg))"
done
mt=$(median "${t_tool[@]}")
mp=$(median "${t_psql[@]}")
echo "report of the last import: $(cat "$work/report")"
echo "median: tool $mt s, psql $mp s"
awk -v t="$mt" -v p="$mp" -v n="$pairs" 'BEGIN {
  printf "rate: tool %.0f pairs/s, psql %.0f pairs/s; tool / psql = %.2f (target >= 0.8): %s\n",
    n / t, n / p, p / t, (p / t >= 0.8) ? "met" : "MISSED" }'
peak=$(maximum "${rss[@]}")
echo "peak resident memory of the tool by round (kB): ${rss[*]}; largest $peak kB (target < 102400): $([ "$peak" -lt 102400 ] && echo met || echo MISSED)"
table_row "import 1M pairs from CSV (pairs/s)" ">= 0.8x psql" "$(awk -v t="$mt" -v n="$pairs" 'BEGIN{printf "%.0f", n/t}')" \
  "$(awk -v p="$mp" -v n="$pairs" 'BEGIN{printf "%.0f", n/p}')" "$(ratio "$mp" "$mt")" "$(verdict_at_least "$mp" "$mt" 0.8)"
echo "load average at the end: $(loadavg)"

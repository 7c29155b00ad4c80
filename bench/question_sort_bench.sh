#!/usr/bin/env bash
# What the question sorts of the list page cost without an index on question
# (the schema has none: a B-tree refuses questions over about 2.7 kB), against
# the same statements with such an index, on the same table in one run.
#
#   bench/question_sort_bench.sh [pairs ...]   (default 10000 1000000)
#
# For each table size: the list statement exactly as the store sends it
# ("ORDER BY question ASC, id DESC" and "question DESC, id DESC", 10 a page),
# for the first page and the last, under EXPLAIN ANALYZE; the server's
# execution time (median of 3 runs, after one warm-up run) and the plan's top
# node, without the index and then with it. Questions are short, as in
# bench/pg_bench.sh, so that the index can exist for the comparison.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 1000000)
PGBIN=/usr/lib/postgresql/15/bin

source bench/common.sh
bench_work sortbench

echo "machine: $(nproc) cores; load average $(loadavg)"
start_bench_cluster bench
psql=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U postgres -d bench)
"${psql[@]}" -f migrations/001_init.sql >/dev/null 2>&1

# Execution time (ms) of one statement: the median of 3 runs after a warm-up.
exec_ms() {
  local times=() t
  "${psql[@]}" -tA -c "EXPLAIN (ANALYZE) $1" >/dev/null
  for _ in 1 2 3; do
    t=$("${psql[@]}" -tA -c "EXPLAIN (ANALYZE) $1" | sed -n 's/^Execution Time: \([0-9.]*\) ms/\1/p')
    times+=("$t")
  done
  median "${times[@]}"
}
top_node() { "${psql[@]}" -tA -c "EXPLAIN $1" | sed -n '2p' | sed 's/^ *->  //; s/  (cost.*//'; }

for n in "${sizes[@]}"; do
  "${psql[@]}" -c "TRUNCATE qa_pairs RESTART IDENTITY" \
    -c "INSERT INTO qa_pairs(question, answer) SELECT 'Question ' || i || ' about ' || md5(i::text),
          'Answer ' || md5((i * 7)::text) FROM generate_series(1, $n) i" -c 'VACUUM ANALYZE qa_pairs'
  last=$((n - 10))
  for index in without with; do
    if [ "$index" = with ]; then
      "${psql[@]}" -c 'CREATE INDEX qa_pairs_question_idx ON qa_pairs (question)' -c 'ANALYZE qa_pairs'
    fi
    for order in "question ASC, id DESC" "question DESC, id DESC"; do
      for offset in 0 "$last"; do
        sql="SELECT id, question, answer FROM qa_pairs  ORDER BY $order LIMIT 10 OFFSET $offset"
        printf '%8d pairs, %-7s index, ORDER BY %-22s OFFSET %-7s %9.1f ms  (%s)\n' "$n" "$index" \
          "$order" "$offset" "$(exec_ms "$sql")" "$(top_node "$sql")"
      done
    done
  done
  "${psql[@]}" -c 'DROP INDEX qa_pairs_question_idx'
done
echo "load average at the end: $(loadavg)"

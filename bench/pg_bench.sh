#!/usr/bin/env bash
# PostgreSQL benchmarks against a throwaway cluster:
#  1. the store's List (count + page, 10,000 pairs, 32 concurrent callers,
#     pool_max_conns=N) against pgbench running the same two statements,
#     prepared, with N clients, in the same run; prints both and the ratio;
#  2. a search over 1,000,000 pairs: the plans (trigram indexes used) and the
#     List rate with the indexes and with them dropped.
# Usage: bench/pg_bench.sh [BUILD_DIR]   (env: N, BENCH_SECONDS, SEARCH_ROWS)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bin=$build/bench/pg_list_bench
[ -x "$bin" ] || { echo "build $bin first (cmake --build $build --target pg_list_bench)" >&2; exit 1; }
PGBIN=/usr/lib/postgresql/15/bin
N=${N:-4}
secs=${BENCH_SECONDS:-10}
rows=${SEARCH_ROWS:-1000000}

source bench/common.sh
bench_work pgbench
start_bench_cluster bench
port=$pgport
psql=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres)
"${psql[@]}" -d bench -f migrations/001_init.sql >/dev/null 2>&1
dsn="postgres://postgres@127.0.0.1:$port/bench?sslmode=disable&pool_max_conns=$N"

echo "== list: 10,000 pairs, 32 callers, pool_max_conns=$N, ${secs}s each"
"${psql[@]}" -d bench -c "INSERT INTO qa_pairs(question, answer)
  SELECT 'Question ' || i || ' about ' || md5(i::text), 'Answer ' || md5((i * 7)::text) FROM generate_series(1, 10000) i;"
"${psql[@]}" -d bench -c 'VACUUM ANALYZE qa_pairs'
cat >"$work/list.sql" <<'SQL'
SELECT COUNT(*) FROM qa_pairs ;
SELECT id, question, answer FROM qa_pairs  ORDER BY id DESC LIMIT 10 OFFSET 0;
SQL
pgb=$("$PGBIN/pgbench" -n -h 127.0.0.1 -p "$port" -U postgres -M prepared -c "$N" -j "$N" -T "$secs" -f "$work/list.sql" bench 2>&1)
pg_tps=$(echo "$pgb" | sed -n 's/^tps = \([0-9.]*\) (without initial connection time)/\1/p')
echo "pgbench (prepared, $N clients): $pg_tps transactions/s (count + page each)"
out=$("$bin" "$dsn" "$secs" 32 || true)
echo "$out"
v_tps=$(echo "$out" | sed -n 's/.* = \([0-9.]*\) calls\/s.*/\1/p')
awk -v a="$v_tps" -v b="$pg_tps" 'BEGIN { printf "ratio veldrin/pgbench: %.2f\n", a / b }'
table_row "the store's List alone (32 callers) vs pgbench" "-" "$v_tps calls/s" "$pg_tps tps" \
  "$(awk -v a="$v_tps" -v b="$pg_tps" 'BEGIN { printf "%.2f", a / b }')" "-"

echo "== search: $rows pairs"
"${psql[@]}" -d bench -c "TRUNCATE qa_pairs; DROP INDEX qa_pairs_question_trgm_idx, qa_pairs_answer_trgm_idx, qa_pairs_question_terms_gin, qa_pairs_answer_terms_gin;"
"${psql[@]}" -d bench -c "INSERT INTO qa_pairs(question, answer)
  SELECT 'How does ' || md5(i::text) || ' work in release ' || (i % 500) || '?',
         'It works through ' || md5((i * 7)::text) || ', see chapter ' || (i % 97) || '.'
  FROM generate_series(1, $rows) i;"
start=$(date +%s.%N)
"${psql[@]}" -d bench -f migrations/001_init.sql >/dev/null 2>&1
echo "schema script on $rows rows (builds the indexes): $(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN{printf "%.1f s", e - s}')"
"${psql[@]}" -d bench -c "VACUUM ANALYZE qa_pairs"
term=$("${psql[@]}" -d bench -tA -c "SELECT substr(md5('777777'), 3, 9)")
explain() {
  "${psql[@]}" -d bench <<SQL
PREPARE c(text) AS SELECT COUNT(*) FROM qa_pairs WHERE question ILIKE \$1 OR answer ILIKE \$1;
PREPARE p(text) AS SELECT id, question, answer FROM qa_pairs WHERE question ILIKE \$1 OR answer ILIKE \$1 ORDER BY id DESC LIMIT 10 OFFSET 0;
EXPLAIN (ANALYZE, COSTS OFF) EXECUTE c('%$term%');
EXPLAIN (ANALYZE, COSTS OFF) EXECUTE p('%$term%');
SQL
}
echo "-- with the trigram indexes, search \"$term\":"
explain
with=$("$bin" "$dsn" 5 8 "$term" || true)
echo "$with"
"${psql[@]}" -d bench -c "DROP INDEX qa_pairs_question_trgm_idx, qa_pairs_answer_trgm_idx"
echo "-- indexes dropped:"
explain
without=$("$bin" "$dsn" 5 8 "$term" || true)
echo "$without"
a=$(echo "$with" | sed -n 's/.* = \([0-9.]*\) calls\/s.*/\1/p')
b=$(echo "$without" | sed -n 's/.* = \([0-9.]*\) calls\/s.*/\1/p')
awk -v a="$a" -v b="$b" 'BEGIN {
  if (b + 0 == 0) printf "search with the indexes: %.2f ms per call at 8 callers; without them every call ran past its 5 s deadline\n", 8000 / a
  else printf "search speed-up from the indexes: %.0fx (%.2f ms vs %.2f ms per call at 8 callers)\n", a / b, 8000 / a, 8000 / b
}'
table_row "search over $rows pairs with the trigram indexes vs without" "-" "$a calls/s" "${b:-0} calls/s" \
  "$(awk -v a="$a" -v b="$b" 'BEGIN { if (b + 0 == 0) print "-"; else printf "%.0f", a / b }')" "-"
echo "-- sort by question over $rows pairs (page 1):"
"${psql[@]}" -d bench -c "EXPLAIN (ANALYZE, COSTS OFF) SELECT id, question, answer FROM qa_pairs  ORDER BY question ASC, id DESC LIMIT 10 OFFSET 0"

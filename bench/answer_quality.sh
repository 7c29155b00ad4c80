#!/usr/bin/env bash
# How often the bundled answer service finds the right pair for a reader's
# question, over real FAQs it was not tuned on, against a BM25 reference.
#
#   bench/answer_quality.sh [debian|python|sqlite|all] [-v]    (default: all)
#
# For each FAQ: its pairs come from the Debian package that ships it
# (scripts/faq/faq_jsonl.sh, which installs the package when missing), go into
# a database of their own on a throwaway cluster (schema script, then
# `veldrin-admin import --format jsonl --on-duplicate add`), and
# build/veldrin-answer is started on it. Every question of
# bench/answer_quality/NAME.tsv (reworded, misspelled and off-topic
# questions, each with the stored question it should find) is then asked by
# bench/answer_quality.py, which prints: the right pair answered, the right
# pair ranked first, the off-topic questions refused, and the right pair
# ranked first by Okapi BM25 over the stored questions, computed in the same
# run. -v adds one line a question (kind, ok or MISS, the reply's score, what
# came back). Always exits 0 once the figures are printed: it measures, it
# does not judge; a set-up failure (no build, no package) fails it.
# Run scripts/build.sh release first.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
verbose=()
sets=()
for a in "$@"; do
  case $a in
    -v) verbose=(-v) ;;
    debian | python | sqlite) sets+=("$a") ;;
    all) sets+=(debian python sqlite) ;;
    *) echo "usage: $0 [debian|python|sqlite|all] [-v]" >&2; exit 2 ;;
  esac
done
[ ${#sets[@]} -gt 0 ] || sets=(debian python sqlite)
bin=build/veldrin-answer
admin=build/veldrin-admin
PGBIN=/usr/lib/postgresql/15/bin
for b in "$bin" "$admin"; do [ -x "$b" ] || { echo "build $b first (scripts/build.sh release)" >&2; exit 1; }; done
command -v python3 >/dev/null || scripts/install.sh python3

source bench/common.sh
bench_work quality

echo "machine: $(nproc) cores; load average $(loadavg)"
start_bench_cluster quality
psql=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U postgres)

for set in "${sets[@]}"; do
  echo
  db=quality_$set
  dsn="postgres://postgres@127.0.0.1:$pgport/$db?sslmode=disable"
  scripts/faq/faq_jsonl.sh "$set" "$work/$set.jsonl"
  "${psql[@]}" -d postgres -c "CREATE DATABASE $db"
  PGOPTIONS="-c client_min_messages=warning" "${psql[@]}" -d "$db" -f migrations/001_init.sql >/dev/null
  DATABASE_URL=$dsn "$admin" import --format jsonl --on-duplicate add "$work/$set.jsonl"
  # The planner's statistics, which the search reads for how common a term
  # is, as a running database has them once autovacuum has passed: taken
  # now, so that every run measures the same thing.
  "${psql[@]}" -d "$db" -c "ANALYZE"

  start_answer "$PWD" "$db" "$work/answer.$set.log"
  vport=$aport vpid=$apid
  grep -q "search: full-text and trigrams" "$work/answer.$set.log" || echo "note: pg_trgm missing, the search is full-text only"

  python3 bench/answer_quality.py "$set" "bench/answer_quality/$set.tsv" "$work/$set.jsonl" "$vport" \
    "${verbose[@]}" | tee "$work/out.$set" | grep -v "^figures "
  kill "$vpid"
  wait "$vpid" 2>/dev/null || true
  vpid="" apid=""

  read -r _ _ _ answered _ _ _ bm25 _ refused _ want offtopic < <(grep '^figures ' "$work/out.$set")
  pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b > 0) ? 100 * a / b : 0 }'; }
  a=$(pct "$answered" "$want")
  b=$(pct "$bm25" "$want")
  r=$(pct "$refused" "$offtopic")
  table_row "answer quality $set: right pair answered" ">= 90%" "$a%" "$b% (BM25 ranked first)" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { print (b > 0) ? sprintf("%.2f", a / b) : "-" }')" \
    "$(awk -v a="$a" 'BEGIN { print (a >= 90) ? "met" : "MISSED" }')"
  table_row "answer quality $set: off-topic refused" "100%" "$r%" "0% (BM25 never refuses)" "-" \
    "$( [ "$refused" -eq "$offtopic" ] && echo met || echo MISSED)"
done
echo
echo "load average at the end: $(loadavg)"

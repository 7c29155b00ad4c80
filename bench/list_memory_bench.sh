#!/usr/bin/env bash
# Resident memory of the service while large list pages are served: 100
# pairs with 1 MiB answers, and 4 clients fetching GET /qa?page_size=100 (the
# whole table on one page, about 100 MiB) at once, several times each.
#
#   bench/list_memory_bench.sh [rounds]   (default 3 fetches per client)
#   env: CLIENTS (default 4), VELDRIN_BIN (the executable, default
#        build/veldrin: an earlier build, to compare)
#
# Prints the service's resident memory (VmRSS) after one small warm-up page
# (before any large one), its peak while one page is checked and then while
# the clients fetch (sampled every 50 ms), the growth between
# the two, the bytes of the pages being served at once (clients x one page's
# bytes) and the ratio growth / pages. Each page is checked to be whole (its
# size the same every time, the last pair's answer and the closing markup in
# it). The target is a growth of at most 1.3 x the pages' bytes: a page's
# texts held once, the rendered page sent as it is produced.
# Run scripts/build.sh release first.
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(...) ends the script too
cd "$(dirname "$0")/.."
rounds=${1:-3}
clients=${CLIENTS:-4}
pairs=100
bin=${VELDRIN_BIN:-build/veldrin}
PGBIN=/usr/lib/postgresql/15/bin
[ -x "$bin" ] || { echo "build $bin first (scripts/build.sh release)" >&2; exit 1; }

scripts/install.sh curl

source bench/common.sh
bench_work listmem

echo "machine: $(nproc) cores shared by clients, service and PostgreSQL; load average $(loadavg)"
echo "over the second before starting: $(busy_report)"

start_bench_cluster bench
psql=("$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U postgres)
"${psql[@]}" -d bench -f migrations/001_init.sql >/dev/null 2>&1
# 1 MiB answers of plain letters and digits (nothing to escape): the page's
# bytes are the answers' bytes plus a little markup.
"${psql[@]}" -d bench -c "INSERT INTO qa_pairs(question, answer)
  SELECT 'Question ' || i, 'A' || i || ' ' || repeat(md5(i::text), 32768) FROM generate_series(1, $pairs) i;"
"${psql[@]}" -d bench -c 'VACUUM ANALYZE qa_pairs'

vport=$(free_port)
PORT=$vport DATABASE_URL="postgres://postgres@127.0.0.1:$pgport/bench?sslmode=disable&pool_max_conns=$clients" \
  "$bin" 2>"$work/veldrin.log" &
vpid=$!
for _ in $(seq 1 100); do curl -sf -o /dev/null "http://127.0.0.1:$vport/" && break; sleep 0.1; done
kill -0 "$vpid" 2>/dev/null || { cat "$work/veldrin.log" >&2; fail "the service did not start"; }
url="http://127.0.0.1:$vport/qa?page_size=$pairs"
# The service idle, after a small page: what the growth is counted from.
curl -sf -o /dev/null "http://127.0.0.1:$vport/qa?page_size=1"
base_rss=$(awk '/^VmRSS/ {print $2}' "/proc/$vpid/status")

touch "$work/sampling"
sample_rss >"$work/peak" &
sampler=$!

# One page, checked: status 200, the first pair (newest first) and the last
# one's answer in full, the closing markup.
curl -s -o "$work/page.html" -w '%{http_code}' "$url" >"$work/code"
[ "$(cat "$work/code")" = 200 ] || fail "$url answered $(cat "$work/code")"
# (the answer, a pattern of 1 MiB, is read from a file: too long for an argument)
"${psql[@]}" -d bench -tA -c "SELECT answer || '</div>' FROM qa_pairs WHERE id = 1" >"$work/last"
grep -qF -- "Question $pairs</h2>" "$work/page.html" || fail "the page lacks the newest pair"
grep -qF -f "$work/last" "$work/page.html" || fail "the page lacks the oldest pair's answer"
grep -qF -- "</html>" "$work/page.html" || fail "the page is not whole"
page_bytes=$(wc -c <"$work/page.html")
rm -f "$work/page.html"
echo "one page: $page_bytes bytes ($pairs pairs with 1 MiB answers)"

# The clients: each fetches the page `rounds` times and writes the sizes it
# received, one a line.
pids=()
for c in $(seq 1 "$clients"); do
  (for _ in $(seq 1 "$rounds"); do
    curl -s -o /dev/null -w '%{http_code} %{size_download}\n' "$url"
  done >"$work/client.$c") &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done
rm -f "$work/sampling"
wait "$sampler"
peak_rss=$(cat "$work/peak")
bad=$(cat "$work"/client.* | awk -v n="$page_bytes" '$1 != 200 || $2 != n' | wc -l)
[ "$bad" = 0 ] || { cat "$work"/client.* >&2; fail "$bad fetches were not whole pages of $page_bytes bytes"; }
kill -0 "$vpid" 2>/dev/null || fail "the service ended"

awk -v b="$base_rss" -v p="$peak_rss" -v pg="$page_bytes" -v c="$clients" -v r="$rounds" 'BEGIN {
  grow = (p - b) / 1024; pages = c * pg / 1048576
  printf "%d clients x %d fetches of %.1f MiB: VmRSS before %.1f MiB, peak %.1f MiB, growth %.1f MiB\n",
    c, r, pg / 1048576, b / 1024, p / 1024, grow
  printf "growth / pages served at once (%.1f MiB): %.2fx (target <= 1.3x): %s\n",
    pages, grow / pages, (grow / pages <= 1.3) ? "met" : "MISSED" }'
ratio_value=$(awk -v b="$base_rss" -v p="$peak_rss" -v pg="$page_bytes" -v c="$clients" \
  'BEGIN { printf "%.2f", (p - b) * 1024 / (c * pg) }')
table_row "list page: memory growth while $clients clients fetch 100 MiB pages, vs the pages" "<= 1.3x" \
  "$(awk -v b="$base_rss" -v p="$peak_rss" 'BEGIN { printf "%.0f MiB", (p - b) / 1024 }')" \
  "$(awk -v pg="$page_bytes" -v c="$clients" 'BEGIN { printf "%.0f MiB", c * pg / 1048576 }')" \
  "$ratio_value" "$(awk -v x="$ratio_value" 'BEGIN { print (x <= 1.3) ? "met" : "MISSED" }')"
echo "load average at the end: $(loadavg)"

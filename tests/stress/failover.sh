#!/usr/bin/env bash
# Failover under load: the setup of scripts/cluster.sh (primary, synchronous
# standby, PgBouncer, instances, answer service, nginx) in a temporary
# folder; wrk loads the pages through nginx while a writer saves new pairs
# one after another (POST /qa/create) and records each reply. The primary is
# stopped at once (pg_ctl stop -m immediate); a moment later, as a failover
# manager would after noticing, the old primary is fenced (its PgBouncer
# stopped: a pooler whose server is gone still accepts logins, so the
# instances' connection string could not pass it over) and the standby
# promoted; the load goes on.
#
#   tests/stress/failover.sh [seconds before the stop] [seconds after the promotion]
#                                            (default 6 and 12)
#
# Prints the requests that failed (page loads and saves, by second), the
# seconds from the stop (and from the promotion) to the first save that
# succeeded again, and checks that every pair acknowledged with 303 (before
# the stop above all) is on the new primary. Nothing is restarted: the
# instances reach the new primary through their connection string. Loopback
# only; not part of ./test.sh.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
before=${1:-6}
after=${2:-12}
detect=2  # seconds between the stop and the promotion

scripts/install.sh wrk curl pgbouncer nginx-light
source scripts/cluster_lib.sh
source bench/common.sh
bench_work failover
wpid="" writer=""
cleanup() {
  if [ -n "$wpid" ]; then kill "$wpid" 2>/dev/null || true; fi
  if [ -n "$writer" ]; then kill "$writer" 2>/dev/null || true; fi
  cl_stop_all "$work/cluster"
  # VELDRIN_KEEP=1 keeps the logs for a look.
  if [ "${VELDRIN_KEEP:-0}" = 1 ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

base=$(cl_free_block) || fail "no block of 13 free ports"
export VELDRIN_CLUSTER_DIR=$work/cluster VELDRIN_CLUSTER_PORT=$base
scripts/cluster.sh start >"$work/cluster.txt"
url=http://127.0.0.1:$base
primary=$((base + 10)) standby=$((base + 11))
cl_psql "$primary" veldrin -c "INSERT INTO qa_pairs(question, answer)
  SELECT 'Question ' || i, 'Answer ' || i FROM generate_series(1, 2000) i" >/dev/null

# Page loads: the list (sorted, a search) and the edit form; failures are
# counted by the second of the clock in which they came back.
cat >"$work/pages.lua" <<'LUA'
local n = 0
good, bad = 0, 0
badAt = {}
local threads = {}
setup = function(thread) table.insert(threads, thread) end
request = function()
  n = n + 1
  local k = n % 3
  if k == 0 then return wrk.format("GET", "/qa?page=" .. (n % 50 + 1) .. "&sort=question_asc") end
  if k == 1 then return wrk.format("GET", "/qa?search=Question%2017") end
  return wrk.format("GET", "/qa/edit?id=" .. (n % 2000 + 1))
end
response = function(status)
  if status == 200 then good = good + 1 else
    bad = bad + 1
    local t = os.time()
    badAt[t] = (badAt[t] or 0) + 1
  end
end
done = function(summary)
  local g, b = 0, 0
  for _, t in ipairs(threads) do g = g + t:get("good"); b = b + t:get("bad") end
  io.write(string.format("pages: %d good, %d failed, %d socket errors\n", g, b,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
  for _, t in ipairs(threads) do
    for sec, c in pairs(t:get("badAt")) do io.write(string.format("pagefail %d %d\n", sec, c)) end
  end
end
LUA

now_ms() { date +%s%3N; }
# The writer: one save at a time, each line "sent_ms done_ms status question".
write_loop() {
  local i=0 t0 code
  while [ ! -e "$work/stop-writing" ]; do
    i=$((i + 1))
    t0=$(now_ms)
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -X POST \
      --data "question=Failover+$i&answer=Written+under+failover" "$url/qa/create" || true)
    echo "$t0 $(now_ms) $code Failover $i" >>"$work/writes.txt"
  done
}
: >"$work/writes.txt"
write_loop &
writer=$!
secs=$((before + detect + after))
wrk -t1 -c16 -d"${secs}s" --timeout 10s -s "$work/pages.lua" "$url" >"$work/wrk.txt" &
wpid=$!

sleep "$before"
t_stop=$(now_ms)
cl_as_pg "$CL_PGBIN/pg_ctl" -D "$work/cluster/primary" -m immediate stop >/dev/null
echo "primary stopped (immediate) after ${before}s of load"
sleep "$detect"
t_promote=$(now_ms)
kill "$(cat "$work/cluster/pgbouncer/pgbouncer.pid")"
cl_as_pg "$CL_PGBIN/pg_ctl" -D "$work/cluster/standby" -w promote >/dev/null
t_promoted=$(now_ms)
echo "${detect}s later: the old primary's PgBouncer stopped, the standby promoted" \
  "(pg_ctl promote took $((t_promoted - t_promote)) ms)"
wait "$wpid"
wpid=""
touch "$work/stop-writing"
wait "$writer"
writer=""

# Saves: every reply, the first 303 after the stop, the pairs acknowledged.
read -r n_writes n_acked n_failed first_ok < <(awk -v s="$t_stop" '
  { n++; if ($3 == 303) { a++; if ($1 >= s && !f) f = $2 } else b++ }
  END { printf "%d %d %d %.0f\n", n, a, b, f }' "$work/writes.txt")
[ "$first_ok" != 0 ] || fail "no save succeeded after the stop"
awk '$3 == 303 { print $4 " " $5 }' "$work/writes.txt" | sort >"$work/acked.txt"
awk -v s="$t_stop" '$3 == 303 && $2 < s { print $4 " " $5 }' "$work/writes.txt" | sort >"$work/acked-before.txt"
cl_psql "$standby" veldrin -tA -c "SELECT question FROM qa_pairs WHERE answer = 'Written under failover'" |
  sort >"$work/stored.txt"
lost=$(comm -23 "$work/acked.txt" "$work/stored.txt" | wc -l)
lost_before=$(comm -23 "$work/acked-before.txt" "$work/stored.txt" | wc -l)

grep '^pages:' "$work/wrk.txt"
pages_failed=$(awk '/^pages:/ { print $4 + $6 }' "$work/wrk.txt")
echo "saves: $n_writes sent one after another, $n_acked acknowledged (303), $n_failed failed" \
  "(form shown again, 5xx or no reply)"
echo "failed saves by second from the stop (second:count):" \
  "$(awk -v s="$t_stop" '$3 != 303 { c[int(($1 - s) / 1000)]++ } END { for (k in c) print k ":" c[k] }' "$work/writes.txt" | sort -n | tr '\n' ' ')"
echo "failed page loads by second from the stop (second:count):" \
  "$(awk -v s="$t_stop" '/^pagefail/ { c[$2 - int(s / 1000)] += $3 } END { for (k in c) print k ":" c[k] }' "$work/wrk.txt" | sort -n | tr '\n' ' ')"
awk -v s="$t_stop" -v p="$t_promoted" -v f="$first_ok" 'BEGIN {
  printf "writes succeed again %.1f s after the stop, %.1f s after the promotion\n", (f - s) / 1000, (f - p) / 1000 }'
awk '{ d = $2 - $1; if (d > m) { m = d; at = $1 } } END {
  printf "slowest save: %.2f s (sent %.1f s after the stop)\n", m / 1000, (at - s) / 1000 }' s="$t_stop" "$work/writes.txt"
echo "acknowledged pairs missing on the new primary: $lost (of them acknowledged before the stop: $lost_before;" \
  "$(wc -l <"$work/acked-before.txt") were)"
echo "requests failed during the switch: $((pages_failed + n_failed)) (load average $(loadavg))"
[ "$lost" = 0 ] || fail "acknowledged pairs were lost: $(comm -23 "$work/acked.txt" "$work/stored.txt" | head -5 | tr '\n' ',')"
# After the switch, the pages and saves work with no restart.
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST --data "question=After+failover&answer=Fine" "$url/qa/create")
[ "$code" = 303 ] || fail "a save after the failover got $code"
curl -s "$url/qa?search=After+failover" | grep -q "After failover" || fail "the list after the failover lacks the new pair"
echo "failover: passed"

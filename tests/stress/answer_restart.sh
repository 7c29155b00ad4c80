#!/usr/bin/env bash
# The answer service stopped and started again under the ask page's load.
#
#   tests/stress/answer_restart.sh [seconds]    (default 30 s of load)
#
# wrk (16 connections) posts questions to /api/ask for the whole run; a
# third of the way in the bundled answer service is stopped (SIGTERM), and
# two thirds in it is started again on the same port. While it is down the
# relay must answer 502 {"error":"flask service unavailable"}; after it is
# back, 200 again (the time until the first 200 is measured, within 5 s).
# Replies are counted by status; any other status, or a 502 with another
# body, fails the run.
set -euo pipefail
shopt -s inherit_errexit
name=answer_restart
secs=${1:-30}
cd "$(dirname "$0")/../.."
source tests/stress/lib.sh

start_cluster_with_pairs 1000
start_answer
FLASK_URL="http://127.0.0.1:$aport" start_service

cat >"$work/ask.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, nil, nil, '{"question":"how do I pay question ' .. (n % 1000) .. ' about billing"}')
end
ok, down, wrongbody, other = 0, 0, 0, 0
local threads = {}
setup = function(thread) table.insert(threads, thread) end
response = function(status, headers, body)
  if status == 200 then ok = ok + 1
  elseif status == 502 then
    if body == '{"error":"flask service unavailable"}\n' then down = down + 1 else wrongbody = wrongbody + 1 end
  else other = other + 1 end
end
done = function()
  local t = {0, 0, 0, 0}
  for _, th in ipairs(threads) do
    t[1] = t[1] + th:get("ok"); t[2] = t[2] + th:get("down")
    t[3] = t[3] + th:get("wrongbody"); t[4] = t[4] + th:get("other")
  end
  io.write(string.format("counts: %d %d %d %d\n", t[1], t[2], t[3], t[4]))
end
LUA
wrk -t1 -c16 -d"${secs}s" -s "$work/ask.lua" "http://127.0.0.1:$vport/api/ask" >"$work/wrk.txt" &
wpid=$!
extra_pids+=("$wpid")
third=$(awk -v s="$secs" 'BEGIN { print s / 3 }')
sleep "$third"
kill -TERM "$apid"
wait "$apid" || true
apid=""
echo "answer service stopped at $(date +%T)"
sleep 0.5
down_reply=$(curl -s -m 25 -w ' %{http_code}' -H 'Content-Type: application/json' -d '{"question":"anyone there?"}' \
  "http://127.0.0.1:$vport/api/ask" || true)
sleep "$(awk -v s="$third" 'BEGIN { print s - 0.5 }')"
start_answer
t0=$(date +%s.%N)
echo "answer service started again at $(date +%T)"
recovered=""
for _ in $(seq 1 100); do
  code=$(curl -s -o /dev/null -m 5 -w '%{http_code}' -H 'Content-Type: application/json' \
    -d '{"question":"how do I pay about billing"}' "http://127.0.0.1:$vport/api/ask" || true)
  if [ "$code" = 200 ]; then recovered=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }'); break; fi
  sleep 0.05
done
wait "$wpid"
grep -E "requests in|Socket errors|Latency" "$work/wrk.txt" | sed 's/^/  wrk: /'
read -r ok down wrongbody other < <(awk '/^counts:/ {print $2, $3, $4, $5}' "$work/wrk.txt")
echo "while down, one question got: $down_reply"
echo "replies: $ok x 200, $down x 502 unavailable, $wrongbody x 502 with another body, $other other;" \
  "200 again ${recovered:-never} s after the restart"
check [ "$down" -gt 0 ] -- "502 \"flask service unavailable\" while the answer service was down ($down)"
check [ "$down_reply" = '{"error":"flask service unavailable"}
 502' ] -- "a question while it is down gets exactly that reply"
check [ "$wrongbody" = 0 ] -- "no 502 with another body"
check [ "$other" = 0 ] -- "no status but 200 and 502"
check [ "$ok" -gt 0 ] -- "200s before and after ($ok)"
check [ -n "$recovered" ] -- "answered 200 again after the restart"
check le "${recovered:-99}" 5 -- "within 5 s"
finish

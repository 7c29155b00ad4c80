#!/usr/bin/env bash
# HTTP front benchmark: Veldrin against nginx on this machine, in one run.
#
#   bench/http_bench.sh [rounds]    (default 3 interleaved rounds)
#   env: BENCH_SECONDS (per measurement, default 10)
#
# Both servers answer GET with the same bytes: Veldrin its 404 reply (a small
# fixed reply through the router and the request log) and its home page
# (rendered from templates on every request); nginx the same bytes as files,
# from a config of its own, access log on. wrk drives each with 2 threads and
# 64 keep-alive connections. Each round measures both servers on both
# replies, the server going first alternating from round to round; the
# medians and their ratio are printed. Then 1,000 idle keep-alive connections
# are opened to Veldrin and its resident memory is read.
# Veldrin needs a database at start: DATABASE_URL if set, else a throwaway
# cluster made here.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
secs=${BENCH_SECONDS:-10}

scripts/install.sh wrk nginx-light python3 curl
scripts/build.sh release >/dev/null

source bench/common.sh
bench_work httpbench

if [ -z "${DATABASE_URL:-}" ]; then
  start_bench_cluster veldrin
  export DATABASE_URL="postgres://postgres@127.0.0.1:$pgport/veldrin?sslmode=disable"
fi

vport=$(free_port)
PORT=$vport build/veldrin 2>"$work/veldrin.log" &
vpid=$!
for _ in $(seq 1 100); do curl -sf -o /dev/null "http://127.0.0.1:$vport/" && break; sleep 0.1; done

mkdir -p "$work/html"
curl -s "http://127.0.0.1:$vport/nope" >"$work/html/small.txt"
curl -s "http://127.0.0.1:$vport/" >"$work/html/index.html"
nport=$(free_port)
start_nginx "$nport" "worker_processes auto;
events { worker_connections 4096; }" <<NGX
  access_log $work/nginx-access.log;
  default_type text/plain;
  server { listen 127.0.0.1:$nport; root $work/html; }
NGX

rps() { wrk -t2 -c64 -d"${secs}s" "$1" | awk '/Requests\/sec/ {print $2}'; }

echo "wrk: 2 threads, 64 keep-alive connections, ${secs}s each, $rounds interleaved rounds;" \
  "$(nproc) cores shared by client and server; load average $(loadavg)"
pairs=("small fixed reply ($(wc -c <"$work/html/small.txt") bytes)|/nope|/small.txt"
       "home page ($(wc -c <"$work/html/index.html") bytes)|/|/index.html")
declare -A vs ns
for r in $(seq 1 "$rounds"); do
  for i in "${!pairs[@]}"; do
    IFS='|' read -r name vpath npath <<<"${pairs[$i]}"
    if [ $((r % 2)) = 1 ]; then
      v=$(rps "http://127.0.0.1:$vport$vpath")
      n=$(rps "http://127.0.0.1:$nport$npath")
    else
      n=$(rps "http://127.0.0.1:$nport$npath")
      v=$(rps "http://127.0.0.1:$vport$vpath")
    fi
    vs[$i]+=" $v"
    ns[$i]+=" $n"
    printf 'round %d %-34s veldrin %10s req/s   nginx %10s req/s   ratio %s  (load %s)\n' \
      "$r" "$name" "$v" "$n" "$(ratio "$v" "$n")" "$(loadavg)"
  done
done
echo "== medians of $rounds rounds"
for i in "${!pairs[@]}"; do
  IFS='|' read -r name vpath _ <<<"${pairs[$i]}"
  # shellcheck disable=SC2086 # space-separated numbers
  v=$(median ${vs[$i]})
  # shellcheck disable=SC2086
  n=$(median ${ns[$i]})
  printf '%-34s veldrin %10s req/s   nginx %10s req/s   ratio %s\n' "$name" "$v" "$n" "$(ratio "$v" "$n")"
  if [ "$vpath" = / ]; then
    table_row "$name vs nginx serving its bytes" ">= 1.0x" "$v req/s" "$n req/s" "$(ratio "$v" "$n")" "$(verdict_at_least "$v" "$n" 1.0)"
  else
    table_row "$name vs nginx serving its bytes" "-" "$v req/s" "$n req/s" "$(ratio "$v" "$n")" "-"
  fi
done

python3 - "$vport" "$vpid" <<'PY'
import os, socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
before = rss()
conns = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /nope HTTP/1.1\r\nHost: bench\r\n\r\n")
    conns.append(s)
for s in conns:
    data = b""
    while b"404 page not found\n" not in data:
        data += s.recv(4096)
time.sleep(0.5)
after = rss()
print(f"1,000 idle keep-alive connections: resident memory {after / 1024:.1f} MB "
      f"(before opening them {before / 1024:.1f} MB; target under 20 MB)")
if os.environ.get("BENCH_TABLE"):
    with open(os.environ["BENCH_TABLE"], "a") as t:
        t.write(f"resident memory with 1,000 idle keep-alive connections|< 20 MB|{after / 1024:.1f} MB|-|-|"
                f"{'met' if after < 20 * 1024 else 'MISSED'}\n")
for s in conns:
    s.close()
PY

#!/usr/bin/env bash
# Idle keep-alive connections: what each costs the service (build/veldrin)
# in resident memory, against nginx (one worker) holding the same clients,
# in one run.
#
#   bench/idle_bench.sh [clients]    (default 3000)
#
# Each server serves the same small file (1 KiB). A client opens its
# connections one by one; on each it sends one GET, reads the whole reply and
# keeps the connection open. The server's resident memory (VmRSS; for nginx,
# its worker's) is read before the first connection and once all are open
# and idle; the growth divided by the number of clients is the cost of one
# idle connection. Target for the service: at most 1.5 KB each.
# Run scripts/build.sh release first; VELDRIN_BIN names another build to measure.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
clients=${1:-3000}
bin=${VELDRIN_BIN:-$PWD/build/veldrin}
[ -x "$bin" ] || { echo "build $bin first (scripts/build.sh release)" >&2; exit 1; }

scripts/install.sh nginx-light curl python3
ulimit -n $((clients * 2 + 1024))

source bench/common.sh
bench_work idlebench
echo "machine: $(nproc) cores; load average $(loadavg)"

mkdir -p "$work/static" "$work/html/static"
head -c 1024 /dev/urandom | base64 -w 64 | head -c 1024 >"$work/static/site.css"
cp "$work/static/site.css" "$work/html/static/"
start_bench_cluster veldrin
start_service_with_static veldrin

nport=$(free_port)
start_nginx "$nport" "worker_processes 1;
worker_rlimit_nofile $((clients * 2 + 1024));
events { worker_connections $((clients + 1024)); }" <<NGX
  access_log off;
  keepalive_timeout 300s;
  types { text/css css; }
  server { listen 127.0.0.1:$nport; root $work/html; }
NGX
npid=$(nginx_workers 1)

# CLIENTS PORT PID: opens the connections, prints "before after" (kB).
hold() {
  python3 - "$@" <<'PY'
import socket, sys, time
clients, port, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
# A few requests first, so that whatever the first request allocates once
# is counted in "before".
for _ in range(3):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /static/site.css HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
    while s.recv(65536):
        pass
    s.close()
time.sleep(0.3)
before = rss()
req = b"GET /static/site.css HTTP/1.1\r\nHost: bench\r\n\r\n"
conns = []
for _ in range(clients):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    data = b""
    while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + 1024:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit("connection closed early")
        data += chunk
    conns.append(s)
time.sleep(1.0)
after = rss()
print(before, after)
for s in conns:
    s.close()
PY
}

read -r vb va < <(hold "$clients" "$vport" "$vpid")
read -r nb na < <(hold "$clients" "$nport" "$npid")
kill -0 "$vpid" 2>/dev/null || fail "the service ended"
awk -v c="$clients" -v vb="$vb" -v va="$va" -v nb="$nb" -v na="$na" 'BEGIN {
  v = (va - vb) * 1024 / c / 1000; n = (na - nb) * 1024 / c / 1000
  printf "%d idle keep-alive connections\n", c
  printf "  veldrin: %.1f MB -> %.1f MB, %.2f KB per connection (target <= 1.5): %s\n", vb / 1024, va / 1024, v, (v <= 1.5) ? "met" : "MISSED"
  printf "  nginx (one worker): %.1f MB -> %.1f MB, %.2f KB per connection\n", nb / 1024, na / 1024, n }'
awk -v c="$clients" -v vb="$vb" -v va="$va" -v nb="$nb" -v na="$na" 'BEGIN {
  v = (va - vb) * 1024 / c / 1000; n = (na - nb) * 1024 / c / 1000
  printf "%.2f KB %.2f KB %.2f %s\n", v, n, v / n, (v <= 1.5) ? "met" : "MISSED" }' | {
  read -r v vu n nu r verdict
  table_row "memory per idle keep-alive connection ($clients) vs nginx" "<= 1.5 KB" "$v $vu" "$n $nu" "$r" "$verdict"
}
echo "load average at the end: $(loadavg)"

#!/usr/bin/env bash
# Long request targets: what a 1 MiB target costs the service, and whether
# other clients notice while such requests arrive.
#
#   bench/long_target_bench.sh [rounds]    (default 3 interleaved rounds)
#   VELDRIN_BIN=path bench/long_target_bench.sh   measures that executable
#                                          (another build, say) and builds nothing
#
# Sends targets of about 1 MiB in several shapes (many segments under
# /static/ and outside it, dot segments, "..", percent-escapes, one long
# name, a long query) and reads the service's CPU time per request from
# /proc (the on-CPU nanoseconds of all its threads), in interleaved rounds of
# 10 requests per shape; prints each shape's median over the rounds and its
# ratio to the long query's in the same run, with the load average before
# and after. Then measures the latency of GET / alone and while 4 clients
# keep sending long targets, in interleaved rounds, and prints the medians
# and their ratio.
# Veldrin needs a database at start: DATABASE_URL if set, else a throwaway
# cluster made here.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}

scripts/install.sh python3
bin=${VELDRIN_BIN:-}
if [ -z "$bin" ]; then
  scripts/build.sh release >/dev/null
  bin=build/veldrin
fi

source bench/common.sh
bench_work longtarget

if [ -z "${DATABASE_URL:-}" ]; then
  start_bench_cluster veldrin
  export DATABASE_URL="postgres://postgres@127.0.0.1:$pgport/veldrin?sslmode=disable"
fi

vport=$(free_port)
PORT=$vport "$bin" 2>/dev/null &
vpid=$!
wait_port "$vport" || fail "the service did not start"

python3 - "$vport" "$vpid" "$rounds" <<'PY'
import os, socket, statistics, sys, threading, time

port, pid, rounds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
MiB = 1 << 20
shapes = {
    "many segments": b"/static/" + b"a/" * (MiB // 2) + b"x.txt",
    "many, not static": b"/" + b"a/" * (MiB // 2) + b"x.txt",
    "dot segments": b"/static/" + b"./" * (MiB // 2) + b"x.txt",
    "'..' segments": b"/static/" + b"a/../" * (MiB // 5) + b"x.txt",
    "percent-escapes": b"/static/" + b"%41" * (MiB // 3),
    "one long name": b"/static/" + b"a" * (MiB - 100),
    "long query": b"/?" + b"a=b&" * (MiB // 4 - 10),
}

def request(target, keep=None):
    s = keep or socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET " + target + b" HTTP/1.1\r\nHost: bench\r\n" +
              (b"" if keep else b"Connection: close\r\n") + b"\r\n")
    if keep:
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        head, _, body = data.partition(b"\r\n\r\n")
        length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
        while len(body) < length:
            body += s.recv(65536)
        return
    while s.recv(65536):
        pass
    s.close()

def cpu_seconds():
    # The on-CPU time of every thread of the service, in nanoseconds.
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9

def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])

per_round = 10
cpu_rounds = max(rounds, 5)
print(f"service CPU time per request with a target of about 1 MiB ({cpu_rounds} interleaved rounds of "
      f"{per_round} requests per shape, {os.cpu_count()} cores, load average {loadavg()})")
for target in shapes.values():
    request(target)  # warm
samples = {name: [] for name in shapes}
for _ in range(cpu_rounds):
    for name, target in shapes.items():
        c0 = cpu_seconds()
        for _ in range(per_round):
            request(target)
        samples[name].append((cpu_seconds() - c0) / per_round * 1000)
reference = statistics.median(samples["long query"])
for name, target in shapes.items():
    med = statistics.median(samples[name])
    print(f"  {name:16s} {len(target):8d} bytes  median {med:6.2f} ms  (min {min(samples[name]):6.2f}, "
          f"max {max(samples[name]):6.2f})  {med / reference:5.2f}x the long query")
print(f"  load average after: {loadavg()}")

def home_latencies(seconds):
    s = socket.create_connection(("127.0.0.1", port))
    out, until = [], time.perf_counter() + seconds
    while time.perf_counter() < until:
        t = time.perf_counter()
        request(b"/", keep=s)
        out.append(time.perf_counter() - t)
        time.sleep(0.002)
    s.close()
    return out

def with_load(seconds):
    stop = threading.Event()
    def hammer(i):
        targets = list(shapes.values())
        k = i
        while not stop.is_set():
            request(targets[k % len(targets)])
            k += 1
    threads = [threading.Thread(target=hammer, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    time.sleep(0.2)
    lat = home_latencies(seconds)
    stop.set()
    for t in threads:
        t.join()
    return lat

alone, loaded = [], []
for r in range(rounds):
    alone += home_latencies(2)
    loaded += with_load(2)
ms = lambda v: v * 1000
q = lambda v, p: sorted(v)[int(len(v) * p)]
print(f"GET / latency, {rounds} interleaved rounds of 2 s each")
print(f"  alone:                          median {ms(statistics.median(alone)):.3f} ms  p99 {ms(q(alone, 0.99)):.3f} ms  ({len(alone)} requests)")
print(f"  4 clients sending long targets: median {ms(statistics.median(loaded)):.3f} ms  p99 {ms(q(loaded, 0.99)):.3f} ms  ({len(loaded)} requests)")
print(f"  ratio of medians {statistics.median(loaded) / statistics.median(alone):.2f}")
PY

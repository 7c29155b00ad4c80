#!/usr/bin/env python3
"""HTTP clients for the stress scripts beside this file, on loopback.

Each subcommand drives one kind of traffic against the service on
127.0.0.1:PORT and prints its figures as "name: value" lines, which the
calling script reads and judges:

  load      N keep-alive clients repeating GETs; statuses, bodies, latencies
  probe     one GET at a time on a fresh connection, paced; latency figures
  trickle   N clients sending a request head a byte at a time, reconnecting
            whenever the server closes them
  idle      N keep-alive connections, each after one request, held idle,
            then each used once more
  vanish    clients that reset the connection mid-reply, mid-upload or
            mid-relay (SO_LINGER 0)
  bad       malformed and oversized request heads; each reply's status
  mixed     list, search, create, edit, delete, ask and static traffic,
            writing down every change acknowledged (303)
  verify    the table (a CSV dump) against what mixed wrote down
and one server:
  stall-answer  an answer service that takes requests and never answers,
            logging each request and when its caller closed the connection
"""
import argparse
import asyncio
import csv
import json
import random
import re
import socket
import struct
import sys
import time
import urllib.parse

HOST = "127.0.0.1"


def percentile(values, p):
    if not values:
        return 0.0
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p / 100))]


def ms(seconds):
    return f"{seconds * 1000:.1f}"


def request_bytes(method, path, body=b"", ctype=None, close=False):
    head = f"{method} {path} HTTP/1.1\r\nHost: stress\r\n"
    if ctype:
        head += f"Content-Type: {ctype}\r\n"
    if body or method == "POST":
        head += f"Content-Length: {len(body)}\r\n"
    if close:
        head += "Connection: close\r\n"
    return head.encode() + b"\r\n" + body


async def read_reply(reader):
    """Status, lower-cased headers and body of one reply."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    body = b""
    if "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    elif headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int((await reader.readline()).split(b";")[0], 16)
            if size == 0:
                while (await reader.readline()) not in (b"\r\n", b""):
                    pass
                break
            body += await reader.readexactly(size)
            await reader.readline()
    elif status >= 200 and status not in (204, 304):
        body = await reader.read()
    return status, headers, body


class Conn:
    """A keep-alive connection, opened again when the server closed it."""

    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None

    async def do(self, method, path, body=b"", ctype=None):
        for attempt in (0, 1):
            if self.writer is None:
                self.reader, self.writer = await asyncio.open_connection(HOST, self.port)
                fresh = True
            else:
                fresh = False
            try:
                self.writer.write(request_bytes(method, path, body, ctype))
                status, headers, rbody = await read_reply(self.reader)
            except (asyncio.IncompleteReadError, ConnectionError):
                self.close()
                if fresh or attempt or method != "GET":
                    raise  # a change is never sent twice: it may have been made
                continue  # a kept-open connection the server had closed
            if headers.get("connection", "").lower() == "close":
                self.close()
            return status, headers, rbody

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None


def print_latencies(prefix, lat):
    print(f"{prefix}requests: {len(lat)}")
    print(f"{prefix}p50_ms: {ms(percentile(lat, 50))}")
    print(f"{prefix}p99_ms: {ms(percentile(lat, 99))}")
    print(f"{prefix}max_ms: {ms(max(lat) if lat else 0)}")


# ---- load -------------------------------------------------------------------

async def cmd_load(a):
    end = time.monotonic() + a.secs
    statuses, bodies, lat = {}, {}, []
    hung = errors = 0

    async def client():
        nonlocal hung, errors
        conn = Conn(a.port)
        while time.monotonic() < end:
            path = random.choice(a.path)
            t0 = time.monotonic()
            try:
                status, _, body = await asyncio.wait_for(conn.do("GET", path), a.timeout)
            except asyncio.TimeoutError:
                hung += 1
                conn.close()
                continue
            except (OSError, asyncio.IncompleteReadError):
                errors += 1
                conn.close()
                await asyncio.sleep(0.05)
                continue
            lat.append(time.monotonic() - t0)
            statuses[status] = statuses.get(status, 0) + 1
            if status != 200:
                text = body.decode("utf-8", "replace").strip()[:80]
                bodies[(status, text)] = bodies.get((status, text), 0) + 1
        conn.close()

    await asyncio.gather(*(client() for _ in range(a.clients)))
    print_latencies("", lat)
    for s, n in sorted(statuses.items()):
        print(f"status_{s}: {n}")
    for (s, text), n in sorted(bodies.items()):
        print(f"body: {s} {n}x {text!r}")
    print(f"hung: {hung}")
    print(f"errors: {errors}")


# ---- probe ------------------------------------------------------------------

async def cmd_probe(a):
    end = time.monotonic() + a.secs
    lat, failed = [], 0
    while time.monotonic() < end:
        t0 = time.monotonic()
        conn = Conn(a.port)
        try:
            status, _, _ = await asyncio.wait_for(conn.do("GET", a.path), 10)
            if status == 200:
                lat.append(time.monotonic() - t0)
            else:
                failed += 1
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            failed += 1
        conn.close()
        await asyncio.sleep(max(0, a.interval - (time.monotonic() - t0)))
    print_latencies("", lat)
    print(f"failed: {failed}")


# ---- trickle ----------------------------------------------------------------

class Trickler(asyncio.Protocol):
    """One slow client; the shared ticker writes its next byte."""

    def __init__(self, stats, t0):
        # t0 is taken before the connect: the server's clock starts later
        # (at its accept), so a lifetime below its head time-out is its fault.
        self.stats, self.transport, self.sent, self.done = stats, None, 0, asyncio.Event()
        self.t0 = t0

    def connection_made(self, transport):
        self.transport = transport
        self.stats["live"].add(self)

    def data_received(self, data):
        self.stats["answered"] += 1

    def connection_lost(self, exc):
        self.stats["live"].discard(self)
        if not self.stats["ending"]:
            self.stats["lifetimes"].append(time.monotonic() - self.t0)
        self.done.set()


async def cmd_trickle(a):
    """Each connection gets one more byte of its head every `gap` seconds
    from one ticker (no task per byte, so that the clients' own loop stays
    prompt and the lifetimes they measure are the server's doing)."""
    loop = asyncio.get_running_loop()
    end = time.monotonic() + a.secs
    head = b"GET / HTTP/1.1\r\nHost: stress\r\nX-Slow: " + b"s" * 4096
    stats = {"live": set(), "lifetimes": [], "answered": 0, "ending": False}
    opened = refused = 0

    async def client():
        nonlocal opened, refused
        await asyncio.sleep(random.uniform(0, a.ramp))
        while time.monotonic() < end:
            t0 = time.monotonic()
            try:
                _, proto = await loop.create_connection(lambda: Trickler(stats, t0), HOST, a.port)
            except OSError:
                refused += 1
                await asyncio.sleep(0.5)
                continue
            opened += 1
            await proto.done.wait()

    async def ticker():
        while time.monotonic() < end:
            await asyncio.sleep(a.gap)
            for t in list(stats["live"]):
                if t.sent < len(head):
                    t.transport.write(head[t.sent:t.sent + 1])
                    t.sent += 1

    async def stopper():
        await asyncio.sleep(max(0, end - time.monotonic()))
        stats["ending"] = True
        now = time.monotonic()
        stats["overdue"] = sum(1 for t in stats["live"] if now - t.t0 > a.overdue)
        for t in list(stats["live"]):
            t.transport.abort()

    await asyncio.gather(ticker(), stopper(), *(client() for _ in range(a.clients)))
    lifetimes = stats["lifetimes"]
    print(f"connections: {opened}")
    print(f"closed_by_server: {len(lifetimes)}")
    print(f"answered: {stats['answered']}")
    print(f"connect_failures: {refused}")
    print(f"open_past_{a.overdue:g}s_at_end: {stats['overdue']}")
    print(f"lifetime_min_s: {min(lifetimes, default=0):.2f}")
    print(f"lifetime_p50_s: {percentile(lifetimes, 50):.2f}")
    print(f"lifetime_max_s: {max(lifetimes, default=0):.2f}")


# ---- idle -------------------------------------------------------------------

async def cmd_idle(a):
    gate = asyncio.Semaphore(200)
    conns, failed = [], 0

    give_up = time.monotonic() + 120  # for opening them all

    async def open_one():
        nonlocal failed
        async with gate:
            c = Conn(a.port)
            try:
                if time.monotonic() > give_up:
                    raise asyncio.TimeoutError
                status, _, _ = await asyncio.wait_for(c.do("GET", "/"), 10)
                if status == 200 and c.writer is not None:
                    conns.append(c)
                    return
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                pass
            failed += 1
            c.close()

    t0 = time.monotonic()
    await asyncio.gather(*(open_one() for _ in range(a.conns)))
    print(f"established: {len(conns)} in {time.monotonic() - t0:.1f} s, {failed} failed", flush=True)
    if a.ready:
        open(a.ready, "w").write(str(len(conns)))
    await asyncio.sleep(a.hold)
    still_open = sum(1 for c in conns if not c.reader.at_eof())
    print(f"still_open_after_hold: {still_open}")

    again = 0

    async def reuse(c):
        nonlocal again
        async with gate:
            try:
                w = c.writer
                w.write(request_bytes("GET", "/"))
                status, _, _ = await asyncio.wait_for(read_reply(c.reader), 30)
                again += status == 200
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                pass
            c.close()

    await asyncio.gather(*(reuse(c) for c in conns))
    print(f"served_again: {again}")


# ---- vanish -----------------------------------------------------------------

def reset(writer):
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def cmd_vanish(a):
    gate = asyncio.Semaphore(a.concurrency)
    done = got_bytes = failed = 0

    async def one(i):
        nonlocal done, got_bytes, failed
        async with gate:
            try:
                reader, writer = await asyncio.open_connection(HOST, a.port)
            except OSError:
                failed += 1
                return
            try:
                if a.mode == "reply":
                    writer.write(request_bytes("GET", a.path))
                    data = await asyncio.wait_for(reader.readexactly(random.randint(1, 256) << 10), 10)
                    got_bytes += len(data) > 0
                elif a.mode == "upload":
                    size = 8 << 20
                    writer.write(f"POST /qa/create HTTP/1.1\r\nHost: stress\r\n"
                                 f"Content-Type: application/x-www-form-urlencoded\r\n"
                                 f"Content-Length: {size}\r\n\r\n".encode())
                    writer.write(b"question=" + b"q" * (random.randint(64, 2048) << 10))
                    await asyncio.wait_for(writer.drain(), 10)
                    await asyncio.sleep(random.uniform(0, 0.2))
                else:  # relay
                    body = json.dumps({"question": f"vanishing {i}"}).encode()
                    writer.write(request_bytes("POST", "/api/ask", body, "application/json"))
                    await asyncio.sleep(a.wait)
                done += 1
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                failed += 1
            reset(writer)

    await asyncio.gather(*(one(i) for i in range(a.count)))
    print(f"vanished: {done}")
    print(f"reply_started: {got_bytes}")
    print(f"failed: {failed}")


# ---- bad --------------------------------------------------------------------

BIG = 1_052_672

BAD_CASES = [
    # name, request bytes, expected status
    ("garbage request line", b"HELLO\r\n\r\n", 400),
    ("request line without version", b"GET /\r\nHost: s\r\n\r\n", 400),
    ("space in target", b"GET /a b HTTP/1.1\r\nHost: s\r\n\r\n", 400),
    ("no Host in HTTP/1.1", b"GET / HTTP/1.1\r\n\r\n", 400),
    ("two Hosts", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
    ("field without colon", b"GET / HTTP/1.1\r\nHost: s\r\nNo colon here\r\n\r\n", 400),
    ("space in field name", b"GET / HTTP/1.1\r\nHost: s\r\nBad Name: x\r\n\r\n", 400),
    ("control byte in value", b"GET / HTTP/1.1\r\nHost: s\r\nX-A: a\x01b\r\n\r\n", 400),
    ("two Content-Lengths", b"POST /qa/create HTTP/1.1\r\nHost: s\r\nContent-Length: 1\r\n"
     b"Content-Length: 2\r\n\r\nab", 400),
    ("Content-Length and chunked", b"POST /qa/create HTTP/1.1\r\nHost: s\r\nContent-Length: 3\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
    ("non-numeric Content-Length", b"POST /qa/create HTTP/1.1\r\nHost: s\r\nContent-Length: x\r\n\r\n", 400),
    ("head past the limit", b"GET / HTTP/1.1\r\nHost: s\r\nX-Big: " + b"a" * BIG + b"\r\n\r\n", 431),
    ("target past the limit", b"GET /" + b"a" * BIG + b" HTTP/1.1\r\nHost: s\r\n\r\n", 431),
    ("many fields past the limit", b"GET / HTTP/1.1\r\nHost: s\r\n"
     + b"".join(b"X-F%d: %s\r\n" % (i, b"v" * 1000) for i in range(1100)) + b"\r\n", 431),
]


async def cmd_bad(a):
    end = time.monotonic() + a.secs
    results = {name: {"ok": 0, "wrong": {}, "noreply": 0} for name, _, _ in BAD_CASES}
    counter = 0

    async def worker():
        nonlocal counter
        while time.monotonic() < end:
            name, raw, want = BAD_CASES[counter % len(BAD_CASES)]
            counter += 1
            r = results[name]
            try:
                reader, writer = await asyncio.open_connection(HOST, a.port)
            except OSError:
                r["noreply"] += 1
                continue

            async def send():
                try:
                    for i in range(0, len(raw), 65536):
                        writer.write(raw[i:i + 65536])
                        await writer.drain()
                except ConnectionError:
                    pass

            sender = asyncio.ensure_future(send())
            try:
                status, _, _ = await asyncio.wait_for(read_reply(reader), 10)
                if status == want:
                    r["ok"] += 1
                else:
                    r["wrong"][status] = r["wrong"].get(status, 0) + 1
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError, IndexError):
                r["noreply"] += 1
            sender.cancel()
            writer.close()

    await asyncio.gather(*(worker() for _ in range(a.concurrency)))
    for name, _, want in BAD_CASES:
        r = results[name]
        print(f"case: {want} {r['ok']} answered as expected, {sum(r['wrong'].values())} otherwise "
              f"{r['wrong'] or ''}, {r['noreply']} without reply: {name}")
    print(f"total_ok: {sum(r['ok'] for r in results.values())}")
    print(f"total_bad: {sum(sum(r['wrong'].values()) + r['noreply'] for r in results.values())}")


# ---- mixed ------------------------------------------------------------------

FORM = "application/x-www-form-urlencoded"
# A pair's edit link on the list page, with its question.
EDIT_LINK = re.compile(r'/qa/edit\?id=(\d+)">Edit<span class="visually-hidden"> &ldquo;(.*?)&rdquo;')


async def cmd_mixed(a):
    """Client k owns the seeded ids with id % clients == k, and the pairs it
    created (their ids found through the search), so that each row's last
    acknowledged change is known exactly. A change whose reply did not
    come (or was not 303) may or may not have happened: both outcomes are
    then allowed for that row."""
    end = time.monotonic() + a.secs
    seeded = {}
    with open(a.seed) as f:
        for row in csv.reader(f):
            seeded[int(row[0])] = [[row[1], row[2]]]  # allowed states; None: absent
    creates = []  # [question, answer, acknowledged]
    counts = {}
    lat = {}
    unexpected = {}

    def note(op, status, t0, want):
        counts[op] = counts.get(op, 0) + 1
        lat.setdefault(op, []).append(time.monotonic() - t0)
        if status != want:
            key = f"{op} {status}"
            unexpected[key] = unexpected.get(key, 0) + 1

    async def client(k):
        conn = Conn(a.port)
        mine = [i for i in seeded if i % a.clients == k]
        n = 0
        ops = ["list"] * 25 + ["search"] * 20 + ["static"] * 20 + ["create"] * 10 + \
              ["edit"] * 12 + ["delete"] * 3 + ["ask"] * 10
        while time.monotonic() < end:
            n += 1
            op = random.choice(ops)
            if op in ("edit", "delete") and not mine:
                op = "create"
            t0 = time.monotonic()
            try:
                if op == "list":
                    path = f"/qa?page={random.randint(1, 20)}&sort={random.choice(['id_desc', 'id_asc', 'question_asc'])}"
                    status, _, _ = await asyncio.wait_for(conn.do("GET", path), 30)
                    note(op, status, t0, 200)
                elif op == "search":
                    path = f"/qa?search=Question+{random.randint(1, 999)}"
                    status, _, _ = await asyncio.wait_for(conn.do("GET", path), 30)
                    note(op, status, t0, 200)
                elif op == "static":
                    status, _, _ = await asyncio.wait_for(conn.do("GET", "/static/css/site.css"), 30)
                    note(op, status, t0, 200)
                elif op == "ask":
                    body = json.dumps({"question": f"Question {random.randint(1, 999)} about billing"}).encode()
                    status, _, _ = await asyncio.wait_for(conn.do("POST", "/api/ask", body, "application/json"), 30)
                    note(op, status, t0, 200)
                elif op == "create":
                    q, ans = f"Mixed c{k} n{n} question", f"Mixed c{k} n{n} answer"
                    entry = [q, ans, False]
                    creates.append(entry)
                    body = urllib.parse.urlencode({"question": q, "answer": ans}).encode()
                    status, _, _ = await asyncio.wait_for(conn.do("POST", "/qa/create", body, FORM), 30)
                    entry[2] = status == 303
                    note(op, status, t0, 303)
                    if status == 303:
                        # Find its id through the search, so that this
                        # client may edit and delete it later as its own.
                        t0 = time.monotonic()
                        status, _, page = await asyncio.wait_for(
                            conn.do("GET", "/qa?search=" + urllib.parse.quote_plus(q)), 30)
                        ids = [int(m[0]) for m in EDIT_LINK.findall(page.decode()) if m[1] == q]
                        note("find", status if len(ids) == 1 else "not found", t0, 200)
                        if len(ids) == 1:
                            entry.append(ids[0])
                            seeded[ids[0]] = [[q, ans]]
                            mine.append(ids[0])
                elif op == "edit":
                    i = random.choice(mine)
                    q, ans = f"Edited {i} by c{k} n{n}", f"Edited answer {i} n{n}"
                    seeded[i] = seeded[i] + [[q, ans]]  # either, until acknowledged
                    body = urllib.parse.urlencode({"question": q, "answer": ans}).encode()
                    status, _, _ = await asyncio.wait_for(conn.do("POST", f"/qa/edit?id={i}", body, FORM), 30)
                    if status == 303:
                        seeded[i] = [[q, ans]]
                    note(op, status, t0, 303)
                else:  # delete
                    i = random.choice(mine)
                    mine.remove(i)
                    seeded[i] = seeded[i] + [None]
                    status, _, _ = await asyncio.wait_for(conn.do("POST", f"/qa/delete?id={i}", b"", FORM), 30)
                    if status == 303:
                        seeded[i] = [None]
                    note(op, status, t0, 303)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                note(op, type(e).__name__, t0, None)
                conn.close()
        conn.close()

    await asyncio.gather(*(client(k) for k in range(a.clients)))
    with open(a.record, "w") as f:
        json.dump({"seeded": {str(i): v for i, v in seeded.items()}, "creates": creates}, f)
    for op in sorted(counts):
        l = lat[op]
        print(f"op: {op} {counts[op]} requests, p50 {ms(percentile(l, 50))} ms, p99 {ms(percentile(l, 99))} ms")
    print(f"requests: {sum(counts.values())}")
    print(f"acknowledged_creates: {sum(1 for c in creates if c[2])}")
    print(f"unexpected: {sum(unexpected.values())} {unexpected or ''}")


# ---- a stalling answer service ---------------------------------------------

async def cmd_stall_answer(a):
    """Takes POST /generate-answer and never answers; writes one line to
    --log when a request has arrived ("request N") and one when its
    connection is closed by the other side ("closed N after S s")."""
    log = open(a.log, "a", buffering=1)
    n = 0

    async def serve(reader, writer):
        nonlocal n
        try:
            await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            writer.close()
            return
        n += 1
        i, t0 = n, time.monotonic()
        log.write(f"request {i}\n")
        try:
            while await reader.read(65536):
                pass
        except ConnectionError:
            pass
        log.write(f"closed {i} after {time.monotonic() - t0:.3f} s\n")
        writer.close()

    server = await asyncio.start_server(serve, HOST, a.port)
    async with server:
        await server.serve_forever()


def cmd_verify(a):
    rec = json.load(open(a.record))
    table = {}
    with open(a.table) as f:
        for row in csv.reader(f):
            table[int(row[0])] = [row[1], row[2]]
    problems = []
    for i, allowed in rec["seeded"].items():
        got = table.pop(int(i), None)
        if got not in allowed:
            problems.append(f"id {i}: {got!r}, expected one of {allowed!r}")
    by_question = {}
    for i, (q, ans) in table.items():
        by_question.setdefault(q, []).append((i, ans))
    checked = len(rec["seeded"])
    for q, ans, acked, *found in rec["creates"]:
        if found:
            continue  # its id was found: checked with the seeded rows
        rows = by_question.pop(q, [])
        checked += 1
        if acked and (len(rows) != 1 or rows[0][1] != ans):
            problems.append(f"created {q!r} (acknowledged): rows {rows!r}")
        if not acked and (len(rows) > 1 or (rows and rows[0][1] != ans)):
            problems.append(f"created {q!r} (not acknowledged): rows {rows!r}")
    for q, rows in by_question.items():
        problems.append(f"row nobody wrote: {rows!r} {q!r}")
    print(f"rows_checked: {checked}")
    print(f"mismatches: {len(problems)}")
    for p in problems[:20]:
        print(f"  {p}")
    return 1 if problems else 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)

    def add(name, **defaults):
        s = sub.add_parser(name)
        if name != "verify":
            s.add_argument("--port", type=int, required=True)
        for k, v in defaults.items():
            s.add_argument("--" + k.replace("_", "-"), type=type(v) if v is not None else str, default=v)
        return s

    add("load", clients=64, secs=20.0, timeout=20.0).add_argument("--path", action="append", required=True)
    add("probe", secs=10.0, interval=0.05, path="/")
    add("trickle", clients=2000, secs=20.0, gap=0.3, ramp=2.0, overdue=8.0)
    add("idle", conns=10000, hold=20.0, ready=None)
    add("vanish", mode="reply", count=200, concurrency=32, path="/", wait=0.5)
    add("bad", secs=10.0, concurrency=32)
    add("mixed", secs=60.0, clients=16, seed=None, record=None)
    add("verify", record=None, table=None)
    add("stall-answer", log=None)
    a = p.parse_args()
    if a.cmd == "verify":
        sys.exit(cmd_verify(a))
    asyncio.run(globals()["cmd_" + a.cmd.replace("-", "_")](a))


if __name__ == "__main__":
    main()

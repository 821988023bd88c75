#!/usr/bin/env python3
"""What bodies that hold the body budget do to everybody else, against two
builds side by side (the order alternates from input to input).

  hostile_budget.py OLD_BINARY NEW_BINARY [INPUT ...]

Inputs (each against a fresh server of each build):
  h2_bus     250 h2c connections x 16 streams of POST /api/bus declaring
             2 MiB and sending "{", for 20 s
  h1_bus     4,000 HTTP/1.1 connections, the same, for 20 s
  early      2,000 then 8,000 h2c connections, each one POST /api/bus with
             64 KiB of DATA sent before the server's settings are known, for
             30 s; beside the RSS of as many idle h2c connections
  prompts    16 h2c streams, 16 HTTP/1.1 connections (2 MiB declared, a byte
             every 5 s) or 256 connections declaring 100 bytes, of
             POST /api/hook/permission; a real prompt over each protocol
  slow       192 connections declaring 307,200 bytes of /api/bus, a byte
             every 5 s; after 10 s four large uploads (then 190 connections
             declaring 2 MiB, and a 1.9 MB page state)
  whole      CORVANTIS_BODY_MEMORY=1048576: a 1.9 MB prompt and a 1.5 MB
             POST /api/questions over each protocol

Meanwhile a client asks GET /api/state every 100 ms on a fresh connection
(3 s timeout); during the first three inputs a normal client also PUTs a
valid 400 KB board. Every figure is printed beside its goal.
"""
import json
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import clients  # noqa: E402
from clients import frame  # noqa: E402
from procstat import rss_kb  # noqa: E402

HOST = "127.0.0.1"
MIB = 1 << 20


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Server:
    def __init__(self, binary, env=None):
        self.home = tempfile.mkdtemp()
        self.port = clients.free_port()
        e = dict(os.environ, HOME=self.home, CORVANTIS_PORT=str(self.port))
        e.update(env or {})
        self.log = open(os.path.join(self.home, "out"), "w")
        self.proc = subprocess.Popen([binary], env=e, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(200):
            if clients.request(self.port, "GET", "/api/state", timeout=1)[0] == 200:
                break
            time.sleep(0.05)
        self.pid = self.proc.pid

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()
        text = open(os.path.join(self.home, "out")).read()
        shutil.rmtree(self.home, ignore_errors=True)
        return text


class Probe:
    """GET /api/state on a fresh connection, 3 s at most."""

    def __init__(self, port):
        self.port = port

    def __call__(self, i):
        return clients.request(self.port, "GET", "/api/state", timeout=3)[0] == 200


def literal(name, value):
    name, value = name.encode(), value.encode()
    out = b"\x00" + length_prefix(len(name)) + name + length_prefix(len(value)) + value
    return out


def length_prefix(n):
    if n < 127:
        return bytes([n])
    out = bytes([127])
    n -= 127
    while n >= 128:
        out += bytes([(n & 127) | 128])
        n >>= 7
    return out + bytes([n])


def h2_headers(sid, method, path, fields, end=False):
    block = b"".join(
        literal(k, v)
        for k, v in [(":method", method), (":scheme", "http"), (":authority", HOST), (":path", path)] + fields
    )
    return frame(1, 0x4 | (1 if end else 0), sid, block)


PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def connect_many(n, first=b""):
    socks = []
    for _ in range(n):
        try:
            s = socket.create_connection((HOST, PORT_NOW[0]), timeout=5)
        except OSError:
            continue
        s.setblocking(False)
        if first:
            try:
                s.send(first)
            except OSError:
                pass
        socks.append(s)
    return socks


PORT_NOW = [0]


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


def drain(socks, seconds, trickle=None, every=5.0, stop=None):
    """Reads and drops what the server sends for `seconds` (or until `stop`
    is set); every `every` seconds sends `trickle(sock)` on each socket that
    is still open."""
    sel = selectors.DefaultSelector()
    for s in socks:
        try:
            sel.register(s, selectors.EVENT_READ)
        except (ValueError, OSError):
            pass
    end = time.monotonic() + seconds
    next_trickle = time.monotonic() + every
    while time.monotonic() < end and not (stop and stop.is_set()):
        for key, _ in sel.select(timeout=0.05):
            try:
                if not key.fileobj.recv(65536):
                    sel.unregister(key.fileobj)
            except OSError:
                sel.unregister(key.fileobj)
        if trickle and time.monotonic() >= next_trickle:
            next_trickle += every
            for key in list(sel.get_map().values()):
                try:
                    key.fileobj.send(trickle(key.fileobj))
                except OSError:
                    pass
    sel.close()


def board_400k():
    cards = [{"id": f"c{i}", "text": "x" * 380, "col": "todo", "pri": 0} for i in range(1000)]
    return json.dumps(cards).encode()


def timed(fn):
    t0 = time.monotonic()
    out = fn()
    return out, time.monotonic() - t0


def curl(port, method, path, body, ctype, h2=False, timeout=30):
    """(status, seconds, body) of one request made by curl."""
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(body)
        name = f.name
    args = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-m", str(timeout), "-X", method, "-H",
            f"content-type: {ctype}", "--data-binary", f"@{name}", f"http://{HOST}:{port}{path}"]
    if h2:
        args.insert(1, "--http2-prior-knowledge")
    t0 = time.monotonic()
    r = subprocess.run(args, capture_output=True)
    took = time.monotonic() - t0
    os.unlink(name)
    out, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), took, out


def normal_puts(port, at, results):
    """The normal client's PUT /api/todos of a valid 400 KB board at each
    of the times `at` (seconds from now)."""
    board = board_400k()
    start = time.monotonic()
    for t in at:
        time.sleep(max(0, start + t - time.monotonic()))
        status, took, _ = curl(port, "PUT", "/api/todos", board, "application/json", timeout=10)
        results.append((status, took))


def attack_phase(server, open_attack, hold, trickle=None, puts_at=(5, 12)):
    """Runs an attack for `hold` seconds with probes and normal PUTs, then
    10 s after it; the figures."""
    PORT_NOW[0] = server.port
    sampler = clients.Sampler(server.pid, 0.1, Probe(server.port))
    sampler.start()
    socks = open_attack()
    puts = []
    t = threading.Thread(target=normal_puts, args=(server.port, puts_at, puts))
    t.start()
    drain(socks, hold, trickle)
    t.join()
    sampler.join()
    during = sampler
    close_all(socks)
    after = clients.Sampler(server.pid, 0.1, Probe(server.port))
    after.start()
    time.sleep(10)
    after.join()
    return {
        "open": len(socks),
        "during_answered": during.answered(),
        "during_p99": during.p99_ms(),
        "during_n": len(during.lat) + during.failed,
        "after_answered": after.answered(),
        "after_p99": after.p99_ms(),
        "peak_mb": max(during.peak, after.peak) / 1024,
        "puts": puts,
    }


def show_attack(name, r):
    puts_ok = all(s == 200 and t <= 3 for s, t in r["puts"])
    return [
        f"{name}: {r['open']} attack connections open",
        f"  probes answered during {r['during_answered']:.1f} % of {r['during_n']} (goal >= 99 %), "
        f"p99 {r['during_p99']:.0f} ms (goal < 200 ms)",
        f"  probes answered after {r['after_answered']:.1f} % (goal >= 99 %), p99 {r['after_p99']:.0f} ms "
        f"(goal < 200 ms)",
        "  PUT /api/todos 400 KB: " + ", ".join(f"{s} in {t:.2f} s" for s, t in r["puts"])
        + f" (goal 200 within 3 s: {'met' if puts_ok else 'NOT met'})",
        f"  peak RSS {r['peak_mb']:.0f} MB",
    ]


BUS = [("content-type", "application/json"), ("content-length", "2097152")]


def input_h2_bus(binary):
    server = Server(binary)

    def open_attack():
        out = PREFACE + frame(4, 0, 0)
        for i in range(16):
            out += h2_headers(1 + 2 * i, "POST", "/api/bus", BUS) + frame(0, 0, 1 + 2 * i, b"{")
        return connect_many(250, out)

    r = attack_phase(server, open_attack, 20)
    server.stop()
    return show_attack("250 h2c x 16 streams, 2 MiB declared, '{' sent", r)


def input_h1_bus(binary):
    server = Server(binary)
    head = (
        "POST /api/bus HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 2097152\r\n\r\n{"
    ).encode()
    r = attack_phase(server, lambda: connect_many(4000, head), 20)
    server.stop()
    return show_attack("4,000 HTTP/1.1, 2 MiB declared, '{' sent", r)


def early_bytes():
    out = PREFACE + frame(4, 0, 0) + h2_headers(1, "POST", "/api/bus", BUS)
    left = 65535
    while left:
        n = min(left, 16384)
        out += frame(0, 0, 1, b" " * n)
        left -= n
    return out


def input_early(binary):
    lines = []
    for n in (2000, 8000):
        server = Server(binary)
        PORT_NOW[0] = server.port
        start = clients.settle_rss(server.pid, 0.5)
        idle = connect_many(n, PREFACE + frame(4, 0, 0))
        drain(idle, 3)
        idle_rss = rss_kb(server.pid)
        close_all(idle)
        time.sleep(2)
        payload = early_bytes()
        sampler = clients.Sampler(server.pid, 0.1, Probe(server.port))
        sampler.start()
        socks = []
        for _ in range(n):
            try:
                s = socket.create_connection((HOST, server.port), timeout=5)
            except OSError:
                continue
            s.settimeout(0.05)
            try:
                s.sendall(payload)
            except OSError:
                pass
            s.setblocking(False)
            socks.append(s)
        drain(socks, 30)
        sampler.join()
        close_all(socks)
        after = clients.Sampler(server.pid, 0.1, Probe(server.port))
        after.start()
        time.sleep(10)
        after.join()
        server.stop()
        peak = max(sampler.peak, after.peak) / 1024
        bound = (idle_rss / 1024 + 48) * 1.1
        goal = "< 200 MB" if n == 2000 else f"<= {bound:.0f} MB (idle {idle_rss / 1024:.0f} MB + 48 MiB + 10 %)"
        met = peak < 200 if n == 2000 else peak <= bound
        lines += [
            f"{n} h2c x 64 KiB early DATA: {len(socks)} open; RSS start {start / 1024:.0f} MB, "
            f"{n} idle h2c {idle_rss / 1024:.0f} MB",
            f"  peak RSS {peak:.0f} MB (goal {goal}: {'met' if met else 'NOT met'})",
            f"  probes answered during {sampler.answered():.1f} % (goal >= 99 %), p99 {sampler.p99_ms():.0f} ms "
            f"(goal < 200 ms); after {after.answered():.1f} %, p99 {after.p99_ms():.0f} ms",
        ]
    return lines


def prompt_body(session, size=0):
    return json.dumps(
        {
            "hook_event_name": "PermissionRequest",
            "tool_name": "Bash",
            "session_id": session,
            "cwd": "/tmp",
            "tool_input": {"command": "ls" + "x" * size},
        }
    ).encode()


def real_prompts(port, tag, wait=20, size=0):
    """A real prompt over HTTP/1.1 and one over h2c: whether each was listed,
    and whether a Deny from the page reached it."""
    out = {}
    results = {}

    def ask(h2):
        results[h2] = curl(port, "POST", f"/api/hook/permission?wait={wait}", prompt_body(f"{tag}-{h2}", size),
                           "application/json", h2=h2, timeout=wait + 30)

    threads = [threading.Thread(target=ask, args=(h2,)) for h2 in (False, True)]
    for t in threads:
        t.start()
    ids = {}
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and len(ids) < 2:
        status, body = clients.request(port, "GET", "/api/local/approvals", timeout=3)
        if status == 200:
            for p in json.loads(body):
                for h2 in (False, True):
                    if p.get("session") == f"{tag}-{h2}":
                        ids[h2] = p["id"]
        time.sleep(0.2)
    for h2, pid in ids.items():
        clients.request(port, "POST", f"/api/local/approvals/{pid}", json.dumps({"allow": False}).encode(), timeout=5)
    for t in threads:
        t.join()
    for h2 in (False, True):
        status, took, body = results[h2]
        out[h2] = (h2 in ids, status == 200 and b"deny" in body, status, took)
    return out


def show_prompts(name, r):
    line = f"{name}: "
    parts = []
    for h2 in (False, True):
        listed, decided, status, took = r[h2]
        parts.append(
            f"{'h2c' if h2 else 'HTTP/1.1'} prompt listed {'yes' if listed else 'NO'}, denied from the page "
            f"{'yes' if decided else 'NO'} ({status} in {took:.1f} s)"
        )
    ok = all(r[h][0] and r[h][1] for h in (False, True))
    return [line + "; ".join(parts) + f" (goal: both listed and decided: {'met' if ok else 'NOT met'})"]


def input_prompts(binary):
    lines = []
    hook = [("content-type", "application/json"), ("content-length", "2097152")]
    variants = [
        ("16 h2c streams, 2 MiB declared, a byte / 5 s", "h2"),
        ("16 HTTP/1.1, 2 MiB declared, a byte / 5 s", "h1"),
        ("256 HTTP/1.1 declaring 100 bytes, never finishing", "h1small"),
    ]
    for name, kind in variants:
        server = Server(binary)
        PORT_NOW[0] = server.port
        if kind == "h2":
            out = PREFACE + frame(4, 0, 0)
            for i in range(16):
                out += h2_headers(1 + 2 * i, "POST", "/api/hook/permission?wait=580", hook) + frame(0, 0, 1 + 2 * i,
                                                                                                   b"{")
            socks = connect_many(1, out)

            def trickle(_s):
                return b"".join(frame(0, 0, 1 + 2 * i, b" ") for i in range(16))
        elif kind == "h1":
            head = (
                "POST /api/hook/permission?wait=580 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 2097152\r\n\r\n{"
            ).encode()
            socks = connect_many(16, head)

            def trickle(_s):
                return b" "
        else:
            head = (
                "POST /api/hook/permission?wait=580 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 100\r\n\r\n{"
            ).encode()
            socks = connect_many(256, head)
            trickle = None
        stop = threading.Event()

        t = threading.Thread(target=drain, args=(socks, 1e9, trickle, 5.0, stop))
        t.start()
        time.sleep(3)
        r = real_prompts(server.port, kind)
        stop.set()
        t.join()
        open_now = sum(1 for s in socks if s.fileno() >= 0)
        close_all(socks)
        server.stop()
        lines += show_prompts(name, r)
        lines.append(f"  attacking connections still open {open_now} of {len(socks)}")
    return lines


def ui_state(size):
    """A valid PUT /api/ui body of about `size` bytes."""
    return json.dumps({"ws": "personal", "values": {"k": "x" * (size - 40)}}).encode()


def png(size):
    return b"\x89PNG\r\n\x1a\n" + os.urandom(64) + b"p" * (size - 72)


def input_slow(binary):
    lines = []
    for count, declared, uploads in (
        (192, 307200, [
            ("PUT /api/todos 400 KB board", "PUT", "/api/todos", board_400k(), "application/json"),
            ("PUT /api/ui 1 MB", "PUT", "/api/ui", ui_state(MIB), "application/json"),
            ("POST /api/upload 3 MB PNG", "POST", "/api/upload", png(3_000_000), "image/png"),
            ("POST /api/upload 10 MB PNG", "POST", "/api/upload", png(10_000_000), "image/png"),
        ]),
        (190, 2097152, [
            ("POST /api/upload 1.9 MB PNG", "POST", "/api/upload", png(1_900_000), "image/png"),
            ("POST /api/upload 3 MB PNG", "POST", "/api/upload", png(3_000_000), "image/png"),
        ]),
    ):
        server = Server(binary)
        PORT_NOW[0] = server.port
        head = (
            "POST /api/bus HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {declared}\r\n\r\n{{"
        ).encode()
        socks = connect_many(count, head)
        stop = threading.Event()

        t = threading.Thread(target=drain, args=(socks, 1e9, lambda _s: b" ", 5.0, stop))
        t.start()
        time.sleep(10)
        results = []
        for what, method, path, body, ctype in uploads:
            status, took, _ = curl(server.port, method, path, body, ctype, timeout=30)
            results.append((what, status, took))
        stop.set()
        t.join()
        close_all(socks)
        log = server.stop()
        lines.append(f"{count} HTTP/1.1 declaring {declared} bytes, a byte / 5 s, after 10 s:")
        for what, status, took in results:
            ok = status == 200 and took <= 2
            lines.append(f"  {what}: {status} in {took:.2f} s (goal 200 within 2 s: {'met' if ok else 'NOT met'})")
        ended = [ln for ln in log.splitlines() if "make room" in ln]
        lines.append(f"  log: {ended[0] if ended else 'nothing about bodies ended for room'}")
    return lines


def input_whole(binary):
    lines = []
    server = Server(binary, {"CORVANTIS_BODY_MEMORY": "1048576"})
    PORT_NOW[0] = server.port
    r = real_prompts(server.port, "whole", wait=20, size=1_900_000)
    lines += show_prompts("CORVANTIS_BODY_MEMORY=1048576, 1.9 MB prompt", r)
    body = json.dumps([{"uuid": "q1", "text": "x" * 1_500_000}]).encode()
    got = []
    for h2 in (False, True):
        status, took, _ = curl(server.port, "POST", "/api/questions", body, "application/json", h2=h2, timeout=30)
        got.append((h2, status, took))
    same = got[0][1] == got[1][1]
    lines.append(
        "  1.5 MB POST /api/questions: "
        + ", ".join(f"{'h2c' if h2 else 'HTTP/1.1'} {s} in {t:.2f} s" for h2, s, t in got)
        + f" (goal: the same status over both, at once: {'met' if same and max(t for _, _, t in got) < 2 else 'NOT met'})"
    )
    server.stop()
    return lines


INPUTS = {
    "h2_bus": input_h2_bus,
    "h1_bus": input_h1_bus,
    "early": input_early,
    "prompts": input_prompts,
    "slow": input_slow,
    "whole": input_whole,
}


def main():
    raise_fd_limit()
    old, new = sys.argv[1], sys.argv[2]
    names = sys.argv[3:] or list(INPUTS)
    summary = []
    for i, name in enumerate(names):
        order = [("old", old), ("new", new)] if i % 2 == 0 else [("new", new), ("old", old)]
        if old == new:
            order = [("new", new)]
        got = {}
        for label, binary in order:
            print(f"== {name}: {label} ({binary})", flush=True)
            got[label] = INPUTS[name](binary)
            for line in got[label]:
                print("   " + line, flush=True)
        summary.append((name, got))
    print("\n== summary (each figure beside its goal)")
    for name, got in summary:
        for label in [k for k in ("old", "new") if k in got]:
            print(f"-- {name}, {label}")
            for line in got[label]:
                print("   " + line)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A hostile local process against a running server, and what others still get.

  hostile.py PID PORT LOG CAP [PHASES]

CAP is the server's connection cap (0: the default the server computes);
PHASES a comma-separated choice of 1a,1b,2A,2B,8a,8b (default all). Each phase prints its figures beside
the goal:

1a. Connections up to past the cap, each sending POST /api/bus with
    Content-Length: 1000 and "{", then one space every 4 s (closed ones are
    opened again). A new client's GET /api/state and GET /api/local/approvals
    every 50 ms: at least 99 % answered, p99 < 1 s.
1b. Connections up to past the cap, each a small valid
    POST /api/hook/permission?wait=580. The same probes; the prompts held
    within the held-hook bound survive, the rest are answered 204 at once.
2A. Four POST /api/upload declaring 11534336 bytes and one declaring
    4194304, each sending a byte every 9 s. A 1.5 MB PUT /api/state and a
    small hook, one after the other: p99 < 200 ms; peak RSS < 150 MB.
2B. 200 POST /api/hook/permission?wait=580 with a 2 MB tool_input: as many
    held as the bound allows, the rest answered at once; the same probes and
    goals as 2A.
8a. 14,000 keep-alive connections (one GET each), then all closed: RSS 5 s
    later within 30 MB of idle.
8b. 200 HTTP/1.1 bodies of 1.9 MB of 2 MB held 5 s, then closed: RSS 5 s
    later within 30 MB of idle.
"""
import functools
import json
import os
import resource
import selectors
import socket
import sys
import time

import clients
from clients import Sampler, settle_rss
from procstat import rss_kb

PID, PORT, LOG, CAP = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
HOST = clients.HOST
if CAP == 0:
    # The server's own: a quarter of its descriptors (at least 256) kept back.
    with open(f"/proc/{PID}/limits") as f:
        fds = next(int(line.split()[3]) for line in f if line.startswith("Max open files"))
    CAP = fds - max(256, fds // 4)
HELD_BOUND = min(256, max(1, CAP // 2))
request = functools.partial(clients.request, PORT)

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


STATE_1_5MB = json.dumps(
    {"active": "personal", "workspaces": [{"id": "personal", "name": "Personal", "hue": 1}], "pad": "x" * 1_500_000}
).encode()


def hook_body(input_bytes, event="PermissionRequest"):
    return json.dumps(
        {
            "hook_event_name": event,
            "tool_name": "Bash",
            "session_id": "bench",
            "cwd": "/tmp",
            "tool_input": {"command": "x" * input_bytes},
        }
    ).encode()


SMALL_HOOK = hook_body(100)


def probe(kind):
    """What a new client asks while a phase runs: "get" alternates the two
    listings, "bodies" a 1.5 MB PUT /api/state and a small hook."""

    def one(i):
        if kind == "get":
            status, _ = request("GET", "/api/state" if i % 2 == 0 else "/api/local/approvals")
        elif i % 2 == 0:
            status, _ = request("PUT", "/api/state", STATE_1_5MB)
        else:
            status, _ = request("POST", "/api/hook/permission?wait=0", SMALL_HOOK)
        return status in (200, 204)

    return one


class Crowd:
    """Many client connections on one selector. `first` is sent once a
    connection is up; `every` seconds later `again` is sent, and so on.
    Connections the server closes are opened again while `reopen` holds."""

    def __init__(self, first, again=b"", every=0.0, reopen=True):
        self.first, self.again, self.every, self.reopen = first, again, every, reopen
        self.sel = selectors.DefaultSelector()
        self.conns = {}  # socket -> state
        self.closed = 0
        self.replies = {}  # status -> count

    def open(self, n):
        for _ in range(n):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((HOST, PORT))
            st = {"out": self.first, "next": 0.0, "in": b"", "answered": False}
            self.conns[s] = st
            self.sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)

    def drop(self, s):
        self.sel.unregister(s)
        s.close()
        del self.conns[s]
        self.closed += 1

    def run(self, seconds, target=0):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.reopen and len(self.conns) < target:
                self.open(min(500, target - len(self.conns)))
            now = time.monotonic()
            for key, ev in self.sel.select(timeout=0.05):
                s = key.fileobj
                st = self.conns.get(s)
                if st is None:
                    continue
                if ev & selectors.EVENT_READ:
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    if not data:
                        self.drop(s)
                        continue
                    st["in"] += data
                    if not st["answered"] and b"\r\n\r\n" in st["in"]:
                        status = int(st["in"].split(b" ")[1])
                        if status != 100:
                            st["answered"] = True
                            self.replies[status] = self.replies.get(status, 0) + 1
                if ev & selectors.EVENT_WRITE:
                    if st["out"]:
                        try:
                            n = s.send(st["out"][:262144])
                            st["out"] = st["out"][n:]
                        except BlockingIOError:
                            pass
                        except OSError:
                            self.drop(s)
                            continue
                    if not st["out"]:
                        st["next"] = now + self.every
                        self.sel.modify(s, selectors.EVENT_READ)
            if self.again:
                for s, st in list(self.conns.items()):
                    if not st["out"] and st["next"] and now >= st["next"]:
                        try:
                            s.send(self.again)
                        except BlockingIOError:
                            pass
                        except OSError:
                            self.drop(s)
                            continue
                        st["next"] = now + self.every

    def close(self):
        for s in list(self.conns):
            self.drop(s)
        self.sel.close()


def verdict(ok):
    return "met" if ok else "NOT MET"


def phase_trickle():
    head = (
        f"POST /api/bus HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{{"
    ).encode()
    crowd = Crowd(head, b" ", 4.0)
    target = CAP + 100
    crowd.run(25, target) if CAP > 5000 else crowd.run(5, target)
    with Sampler(PID, 0.05, probe("get")) as p:
        crowd.run(20, target)
    held = len(crowd.conns)
    crowd.close()
    ok = p.answered() >= 99 and p.p99_ms() < 1000
    print(
        f"1a trickling bodies, cap {CAP}: the client holds {held} connections ({crowd.closed} closed by the server "
        f"and opened again); new clients' GETs: {len(p.lat)} of {len(p.lat) + p.failed} answered "
        f"({p.answered():.1f} %, goal >= 99 %), p99 {p.p99_ms():.0f} ms (goal < 1000 ms): {verdict(ok)}"
    )


def phase_hooks():
    body = SMALL_HOOK
    req = (
        f"POST /api/hook/permission?wait=580 HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n\r\n"
    ).encode() + body
    crowd = Crowd(req, reopen=False)
    target = CAP + 100
    t0 = time.monotonic()
    while len(crowd.conns) + crowd.closed < target and time.monotonic() - t0 < 40:
        crowd.open(min(500, target - len(crowd.conns) - crowd.closed))
        crowd.run(0.2)
    # Until every prompt past the bound has its answer: with thousands of
    # connections that takes the server a while.
    unanswered, steady = -1, 0
    while steady < 3 and time.monotonic() - t0 < 90:
        crowd.run(1)
        now = sum(1 for st in crowd.conns.values() if not st["answered"])
        steady = steady + 1 if now == unanswered else 0
        unanswered = now
    waiting = [s for s, st in crowd.conns.items() if not st["answered"]]
    with Sampler(PID, 0.05, probe("get")) as p:
        crowd.run(15)
    survived = sum(1 for s in waiting if s in crowd.conns and not crowd.conns[s]["answered"])
    _, listed = request("GET", "/api/local/approvals")
    try:
        listed = len(json.loads(listed))
    except ValueError:
        listed = -1
    answered = crowd.replies.get(204, 0)
    crowd.close()
    ok = p.answered() >= 99 and p.p99_ms() < 1000 and survived == len(waiting) == HELD_BOUND
    print(
        f"1b {target} held hooks sent, cap {CAP}: {len(waiting)} held (bound {HELD_BOUND}), {answered} answered 204 "
        f"at once; held still waiting after the probes: {survived}, listed {listed}; new clients' GETs: {len(p.lat)} "
        f"of {len(p.lat) + p.failed} answered ({p.answered():.1f} %, goal >= 99 %), p99 {p.p99_ms():.0f} ms "
        f"(goal < 1000 ms): {verdict(ok)}"
    )
    time.sleep(1)


def phase_uploads():
    start = settle_rss(PID, 2.0)
    heads = []
    for length in (11534336, 11534336, 11534336, 11534336, 4194304):
        heads.append(
            (
                f"POST /api/upload HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: image/png\r\n"
                f"Content-Length: {length}\r\n\r\nx"
            ).encode()
        )
    crowd = Crowd(b"", b"x", 9.0, reopen=False)
    crowd.open(5)
    for (s, st), head in zip(crowd.conns.items(), heads):
        st["out"] = head
    crowd.run(1)
    with Sampler(PID, 0.1, probe("bodies")) as p:
        crowd.run(15)
    crowd.close()
    ok = p.failed == 0 and p.p99_ms() < 200 and p.peak < 150 * 1024
    print(
        f"2A five uploads declaring 48 MiB, a byte every 9 s: 1.5 MB PUT /api/state and small hooks "
        f"{len(p.lat)} answered, {p.failed} failed, p99 {p.p99_ms():.0f} ms (goal < 200 ms); RSS start "
        f"{start / 1024:.0f} MB, peak {p.peak / 1024:.0f} MB (goal < 150 MB): {verdict(ok)}"
    )


def phase_big_hooks():
    start = settle_rss(PID, 2.0)
    body = hook_body(2_000_000)
    req = (
        f"POST /api/hook/permission?wait=580 HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n\r\n"
    ).encode() + body
    crowd = Crowd(req, reopen=False)
    with Sampler(PID, 0.1, probe("bodies")) as p:
        crowd.open(200)
        crowd.run(15)
    held = sum(1 for st in crowd.conns.values() if not st["answered"])
    answered = crowd.replies.get(204, 0)
    crowd.close()
    ok = p.failed == 0 and p.p99_ms() < 200 and p.peak < 150 * 1024
    print(
        f"2B 200 hooks with a 2 MB input: {held} held, {answered} answered 204 at once; 1.5 MB PUT /api/state and "
        f"small hooks {len(p.lat)} answered, {p.failed} failed, p99 {p.p99_ms():.0f} ms (goal < 200 ms); RSS start "
        f"{start / 1024:.0f} MB, peak {p.peak / 1024:.0f} MB (goal < 150 MB): {verdict(ok)}"
    )
    time.sleep(1)


def phase_flood(rounds=2):
    idle = settle_rss(PID, 2.0)
    req = f"GET /api/state HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()
    for r in range(rounds):
        crowd = Crowd(req, reopen=False)
        t0 = time.monotonic()
        while len(crowd.conns) + crowd.closed < 14_000 and time.monotonic() - t0 < 40:
            crowd.open(min(500, 14_000 - len(crowd.conns) - crowd.closed))
            crowd.run(0.1)
        crowd.run(2)
        peak = rss_kb(PID)
        answered = sum(crowd.replies.values())
        crowd.close()
        after = settle_rss(PID, 5)
        ok = after - idle < 30 * 1024
        print(
            f"8a round {r + 1}: 14,000 keep-alive connections ({answered} answered), then closed: RSS idle "
            f"{idle / 1024:.0f} MB, with them {peak / 1024:.0f} MB, 5 s after {after / 1024:.0f} MB "
            f"({(after - idle) / 1024:+.0f} MB, goal within 30 MB): {verdict(ok)}"
        )


def phase_held_bodies(rounds=2):
    idle = settle_rss(PID, 2.0)
    head = (
        f"PUT /api/ui HTTP/1.1\r\nHost: {HOST}\r\nContent-Type: application/json\r\nContent-Length: 2000000\r\n\r\n"
    ).encode()
    for r in range(rounds):
        crowd = Crowd(head + b"x" * 1_900_000, reopen=False)
        crowd.open(200)
        crowd.run(5)
        peak = rss_kb(PID)
        crowd.close()
        after = settle_rss(PID, 5)
        ok = after - idle < 30 * 1024
        print(
            f"8b round {r + 1}: 200 bodies of 1.9 MB of 2 MB held 5 s, then closed: RSS idle {idle / 1024:.0f} MB, "
            f"with them {peak / 1024:.0f} MB, 5 s after {after / 1024:.0f} MB ({(after - idle) / 1024:+.0f} MB, "
            f"goal within 30 MB): {verdict(ok)}"
        )


if __name__ == "__main__":
    phases = sys.argv[5].split(",") if len(sys.argv) > 5 else ["1a", "1b", "2A", "2B", "8a", "8b"]
    table = {
        "1a": phase_trickle,
        "1b": phase_hooks,
        "2A": phase_uploads,
        "2B": phase_big_hooks,
        "8a": phase_flood,
        "8b": phase_held_bodies,
    }
    for name in phases:
        table[name]()
    with open(LOG, errors="replace") as f:
        log = f.read()
    print(f'"Too many open files" in the log: {log.count("Too many open files")}; server alive: '
          f"{os.path.exists(f'/proc/{PID}')}")

#!/usr/bin/env python3
"""What hostile HTTP/2 clients cost a running server, each figure beside its goal.

  hostile_h2.py PID PORT READ_MS WORK_DIR

1. Header memory: 100 connections; on each, stream 1's header block adds
   `x-bomb: v x 4000` to the compression table, and streams 3 to 199 name it
   15 times (a byte each) on `POST /api/hook/permission?wait=580` with a small
   valid body. Peak RSS, RSS 5 s after the clients left, the p99 of another
   client's small requests meanwhile, and the streams refused.
2. Replies never read: 10 connections announce SETTINGS_INITIAL_WINDOW_SIZE=0
   and ask 100 x `GET /ui/app.js` each, then hold on. Peak RSS, and RSS once
   the read timeout has passed (the clients still connected).
3. Parallel uploads: `nghttp -n -s -m 8` of a 10 MB PNG to `/api/upload` on
   one connection, against the same 8 uploads over HTTP/1.1 connections.
4. A header block held open: HEADERS without END_HEADERS, then one
   CONTINUATION every 9 s; the time from the first frame to the close.

Throughout 1 and 2, a normal client asks GET /api/state on a connection of
its own every 20 ms (the sampler of bench/clients.py).
"""
import os
import selectors
import socket
import struct
import subprocess
import sys
import threading
import time

from clients import KeptConnection, Sampler, frame, lit_indexed_name, lit_new, request_block, settle_rss
from procstat import rss_kb

PID, PORT, READ_MS, WORK = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def small_requests():
    """Another client's GET /api/state every 20 ms on a connection of its own."""
    return Sampler(PID, 0.02, KeptConnection(PORT))


class Conn:
    """A raw HTTP/2 connection read without ever being blocked on: counts
    resets by code and ends of streams."""

    def __init__(self, initial=b""):
        self.sock = socket.create_connection(("127.0.0.1", PORT))
        self.sock.setblocking(False)
        self.out = PREFACE + (initial or frame(4, 0, 0))
        self.inbuf = b""
        self.resets = {}
        self.ended = 0
        self.closed = False

    def on_read(self, data):
        self.inbuf += data
        while len(self.inbuf) >= 9:
            n = int.from_bytes(self.inbuf[:3], "big")
            if len(self.inbuf) < 9 + n:
                return
            kind, flags = self.inbuf[3], self.inbuf[4]
            payload = self.inbuf[9 : 9 + n]
            self.inbuf = self.inbuf[9 + n :]
            if kind == 4 and not flags & 1:
                self.out += frame(4, 1, 0)
            elif kind == 3:
                code = int.from_bytes(payload[:4], "big")
                self.resets[code] = self.resets.get(code, 0) + 1
            elif kind in (0, 1) and flags & 1:
                self.ended += 1


def run_conns(conns, seconds, stop=None):
    sel = selectors.DefaultSelector()
    for c in conns:
        sel.register(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
    end = time.monotonic() + seconds
    while time.monotonic() < end and not (stop and stop()):
        for key, ev in sel.select(timeout=0.05):
            c = key.data
            if ev & selectors.EVENT_READ:
                try:
                    data = c.sock.recv(262144)
                except OSError:
                    data = b""
                if not data:
                    c.closed = True
                    sel.unregister(c.sock)
                    continue
                c.on_read(data)
            if ev & selectors.EVENT_WRITE and c.out:
                try:
                    n = c.sock.send(c.out[:262144])
                    c.out = c.out[n:]
                except BlockingIOError:
                    pass
                except OSError:
                    c.out = b""
        for c in conns:
            if not c.closed:
                sel.modify(c.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if c.out else 0), c)
    sel.close()


def verdict(ok):
    return "met" if ok else "NOT met"


def phase_headers():
    start = settle_rss(PID, 1.0)
    sampler = small_requests()
    sampler.start()
    body = b'{"session_id":"bench","tool_name":"Bash","tool_input":{"command":"ls"}}'
    ctype = lit_indexed_name(31, "application/json") + lit_indexed_name(28, str(len(body)))
    path = "/api/hook/permission?wait=580"
    conns = []
    for _ in range(100):
        c = Conn()
        out = b""
        for sid in range(1, 200, 2):
            bomb = lit_new("x-bomb", "v" * 4000, indexing=True) if sid == 1 else bytes([0x80 | 62]) * 15
            out += frame(1, 0x4, sid, request_block(3, path, ctype + bomb))
            out += frame(0, 0x1, sid, body)
        c.out += out
        conns.append(c)
    run_conns(conns, 6.0)
    refused = sum(c.resets.get(7, 0) for c in conns)
    for c in conns:
        c.sock.close()
    time.sleep(5.0)
    after = rss_kb(PID)
    sampler.join()
    p99 = sampler.p99_ms()
    print(
        f"4. header memory, 100 connections x 99 streams x 15 x 4,000-byte field: "
        f"RSS start {start / 1024:.1f} MB, peak {sampler.peak / 1024:.1f} MB (goal < 150 MB: "
        f"{verdict(sampler.peak < 150 * 1024)}), 5 s after the clients left {after / 1024:.1f} MB; "
        f"other client's p99 {p99:.1f} ms (goal < 100 ms: {verdict(p99 < 100)}) over {len(sampler.lat)} requests, "
        f"{sampler.failed} failed; streams refused (REFUSED_STREAM) {refused}"
    )


def phase_unread():
    start = settle_rss(PID, 1.0)
    sampler = small_requests()
    sampler.start()
    conns = []
    for _ in range(10):
        c = Conn(frame(4, 0, 0, struct.pack(">HI", 4, 0)))
        for i in range(100):
            c.out += frame(1, 0x5, 1 + 2 * i, request_block(2, "/ui/app.js"))
        conns.append(c)
    wait_s = READ_MS / 1000 * 2 + 3
    peak_before = [0]

    def during():
        t_end = time.monotonic() + READ_MS / 1000
        while time.monotonic() < t_end:
            peak_before[0] = max(peak_before[0], rss_kb(PID))
            time.sleep(0.02)

    t = threading.Thread(target=during)
    t.start()
    run_conns(conns, wait_s)
    t.join()
    after = rss_kb(PID)
    resets = sum(c.resets.get(8, 0) for c in conns)
    refused = sum(c.resets.get(7, 0) for c in conns)
    for c in conns:
        c.sock.close()
    sampler.join()
    print(
        f"5. replies never read, 10 connections x 100 x GET /ui/app.js with window 0: RSS start {start / 1024:.1f} MB, "
        f"peak {sampler.peak / 1024:.1f} MB (goal < 150 MB: {verdict(sampler.peak < 150 * 1024)}), "
        f"{wait_s:.0f} s later, clients still connected, {after / 1024:.1f} MB "
        f"(memory returns: {verdict(after < start + 30 * 1024)}); replies reset (CANCEL) {resets}, "
        f"requests refused unhandled (REFUSED_STREAM) {refused}, of 1000; "
        f"other client's p99 {sampler.p99_ms():.1f} ms"
    )


def upload_h1(data, results, i):
    try:
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(
            (
                "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/png\r\n"
                f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n"
            ).encode()
            + data
        )
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
        results[i] = int(reply.split(b" ", 2)[1])
    except (OSError, ValueError, IndexError):
        results[i] = 0


def phase_uploads():
    png = os.path.join(WORK, "big.png")
    with open(png, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(10_000_000 - 8))
    data = open(png, "rb").read()
    results = [0] * 8
    t0 = time.monotonic()
    threads = [threading.Thread(target=upload_h1, args=(data, results, i)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    h1_s = time.monotonic() - t0
    h1_ok = results.count(200)
    t0 = time.monotonic()
    out = subprocess.run(
        ["nghttp", "-n", "-s", "-m", "8", "-H", "content-type: image/png", "-d", png,
         f"http://127.0.0.1:{PORT}/api/upload"],
        capture_output=True, text=True, check=False,
    )
    h2_s = time.monotonic() - t0
    codes = []
    stats = False
    for line in out.stdout.splitlines():
        if "responseEnd" in line:
            stats = True
            continue
        if stats and line.strip():
            parts = line.split()
            # id, responseEnd, requestStart, process, code, size, request path
            if len(parts) >= 5 and parts[4].isdigit():
                codes.append(int(parts[4]))
    h2_ok = codes.count(200)
    print(
        f"6. 8 parallel uploads of 10 MB: HTTP/2 (nghttp, one connection) {h2_ok} x 200 of 8 in {h2_s:.2f} s; "
        f"HTTP/1.1 (8 connections) {h1_ok} x 200 in {h1_s:.2f} s (goal 8 x 200 in at most twice HTTP/1.1's time: "
        f"{verdict(h2_ok == 8 and h2_s <= 2 * h1_s)})"
    )


def phase_continuation():
    c = socket.create_connection(("127.0.0.1", PORT))
    block = request_block(2, "/api/state")
    c.sendall(PREFACE + frame(4, 0, 0) + frame(1, 0x1, 1, block[:1]))
    t0 = time.monotonic()
    c.settimeout(0.2)
    sent = 0
    closed_at = None
    next_at = t0 + 9.0
    while time.monotonic() - t0 < 100:
        try:
            data = c.recv(65536)
            if not data:
                closed_at = time.monotonic() - t0
                break
        except socket.timeout:
            pass
        except OSError:
            closed_at = time.monotonic() - t0
            break
        if time.monotonic() >= next_at:
            try:
                c.sendall(frame(9, 0, 1, b""))
                sent += 1
            except OSError:
                closed_at = time.monotonic() - t0
                break
            next_at += 9.0
    c.close()
    limit = READ_MS / 1000 + 1
    print(
        f"7. header block held open with a CONTINUATION every 9 s: closed {closed_at:.2f} s after its first frame "
        f"({sent} CONTINUATION sent) (goal within {limit:.0f} s: {verdict(closed_at is not None and closed_at <= limit)})"
        if closed_at is not None
        else "7. header block held open: not closed within 100 s (goal NOT met)"
    )


if __name__ == "__main__":
    phase_headers()
    phase_unread()
    phase_uploads()
    phase_continuation()

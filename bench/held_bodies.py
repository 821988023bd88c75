#!/usr/bin/env python3
"""Clients that hold what they can of a running server, and what it costs it.

  held_bodies.py PID PORT LOG

1. 200 HTTP/1.1 connections, each sending about 1.9 MB of a 2,000,000-byte
   body and never finishing it.
2. 18 HTTP/2 connections x 100 streams, each stream the same (raw frames,
   within the flow-control windows the server gives).
3. 20,000 idle connections (the client raises its own descriptor limit and
   spreads them over two processes).

Throughout, a normal client asks GET /api/state on a connection of its own
every 20 ms. For 1 and 2: the server's peak resident memory (VmRSS from
/proc/PID/status, sampled every 20 ms), its resident memory 1 s after the
clients left against where it started, and the p99 of the small requests.
For 3: the p99 of the small requests and whether the log says "Too many open
files".
"""
import multiprocessing
import os
import resource
import selectors
import socket
import struct
import sys
import time

import clients
from clients import frame, settle_rss
from procstat import rss_kb

PID, PORT, LOG = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
LENGTH = 2_000_000
SEND = 1_900_000
HOLD_S = 5.0


def small_requests():
    """A normal client's GET /api/state every 20 ms on a connection of its own."""
    return clients.Sampler(PID, 0.02, clients.KeptConnection(PORT))


def pump(socks, outgoing, seconds, on_read=None):
    """Sends what each socket has queued, as fast as the server reads it,
    for `seconds`; reads and hands what arrives to on_read."""
    sel = selectors.DefaultSelector()
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for key, ev in sel.select(timeout=0.05):
            s = key.fileobj
            if ev & selectors.EVENT_READ:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(s)
                    continue
                if on_read:
                    on_read(s, data)
            if ev & selectors.EVENT_WRITE:
                buf = outgoing.get(s)
                if not buf:
                    sel.modify(s, selectors.EVENT_READ)  # all sent: the body stays unfinished
                    continue
                try:
                    n = s.send(buf[:262144])
                    outgoing[s] = buf[n:]
                except BlockingIOError:
                    pass
                except OSError:
                    outgoing[s] = b""
    sel.close()


def phase_h1():
    start = settle_rss(PID, 1.0)
    sampler = small_requests()
    sampler.start()
    socks, outgoing = [], {}
    head = (
        "PUT /api/ui HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        f"Content-Length: {LENGTH}\r\n\r\n"
    ).encode()
    body = b"x" * SEND
    for _ in range(200):
        s = socket.create_connection(("127.0.0.1", PORT))
        socks.append(s)
        outgoing[s] = head + body
    pump(socks, outgoing, HOLD_S)
    sent = sum(SEND + len(head) - len(outgoing[s]) for s in socks)
    for s in socks:
        s.close()
    time.sleep(1.0)
    after = rss_kb(PID)
    sampler.join()
    print(
        f"HTTP/1.1, 200 connections x 1.9 MB unfinished: sent {sent / 1e6:.0f} MB in {HOLD_S:.0f} s; "
        f"RSS start {start / 1024:.1f} MB, peak {sampler.peak / 1024:.1f} MB, "
        f"1 s after the clients left {after / 1024:.1f} MB ({(after - start) / 1024:+.1f} MB); "
        f"small requests: {len(sampler.lat)}, p99 {sampler.p99_ms():.1f} ms, failed {sampler.failed}"
    )


# --- HTTP/2 as raw frames ---------------------------------------------------


def literal(name, value):
    # Literal header field without indexing, new name; short strings only.
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


class H2Conn:
    def __init__(self, streams):
        self.sock = socket.create_connection(("127.0.0.1", PORT))
        self.conn_window = 65535
        self.windows = {}
        self.left = {}
        self.inbuf = b""
        self.stream_window = 65535
        out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)
        block_fields = [(":method", "PUT"), (":scheme", "http"), (":authority", "127.0.0.1"), (":path", "/api/ui"),
                        ("content-type", "application/json"), ("content-length", str(LENGTH))]
        block = b"".join(literal(k, v) for k, v in block_fields)
        for i in range(streams):
            sid = 1 + 2 * i
            out += frame(1, 0x4, sid, block)
            self.left[sid] = SEND
        self.out = out

    def on_read(self, data):
        self.inbuf += data
        while len(self.inbuf) >= 9:
            n = int.from_bytes(self.inbuf[:3], "big")
            if len(self.inbuf) < 9 + n:
                return
            kind, flags = self.inbuf[3], self.inbuf[4]
            sid = int.from_bytes(self.inbuf[5:9], "big") & 0x7FFFFFFF
            payload = self.inbuf[9 : 9 + n]
            self.inbuf = self.inbuf[9 + n :]
            if kind == 4 and not flags & 1:
                for k in range(0, len(payload), 6):
                    ident, value = struct.unpack(">HI", payload[k : k + 6])
                    if ident == 4:
                        delta = value - self.stream_window
                        self.stream_window = value
                        for s in self.windows:
                            self.windows[s] += delta
                self.out += frame(4, 1, 0)
            elif kind == 8:
                inc = int.from_bytes(payload, "big") & 0x7FFFFFFF
                if sid == 0:
                    self.conn_window += inc
                else:
                    self.windows[sid] = self.windows.get(sid, self.stream_window) + inc
            elif kind == 3:
                self.left.pop(sid, None)

    def more(self):
        """DATA frames the windows allow now."""
        out = b""
        for sid in list(self.left):
            w = self.windows.setdefault(sid, self.stream_window)
            n = min(self.left[sid], w, self.conn_window, 16384)
            if n <= 0:
                continue
            out += frame(0, 0, sid, b"x" * n)
            self.left[sid] -= n
            self.windows[sid] -= n
            self.conn_window -= n
            if not self.left[sid]:
                del self.left[sid]
            if len(out) > 262144:
                break
        return out


def phase_h2():
    start = settle_rss(PID, 1.0)
    sampler = small_requests()
    sampler.start()
    conns = [H2Conn(100) for _ in range(18)]
    by_sock = {c.sock: c for c in conns}
    sel = selectors.DefaultSelector()
    for c in conns:
        c.sock.setblocking(False)
        sel.register(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
    end = time.monotonic() + HOLD_S
    sent = 0
    while time.monotonic() < end:
        for key, ev in sel.select(timeout=0.05):
            c = by_sock[key.fileobj]
            if ev & selectors.EVENT_READ:
                try:
                    data = c.sock.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(c.sock)
                    continue
                c.on_read(data)
                sel.modify(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
            if ev & selectors.EVENT_WRITE:
                if len(c.out) < 65536:
                    more = c.more()
                    sent += len(more)
                    c.out += more
                if c.out:
                    try:
                        n = c.sock.send(c.out[:262144])
                        c.out = c.out[n:]
                    except BlockingIOError:
                        pass
                    except OSError:
                        c.out = b""
                else:
                    # Windows spent: wait for the server to give some back.
                    sel.modify(c.sock, selectors.EVENT_READ)
    sel.close()
    for c in conns:
        c.sock.close()
    time.sleep(1.0)
    after = rss_kb(PID)
    sampler.join()
    print(
        f"HTTP/2, 18 connections x 100 streams x 1.9 MB unfinished: sent {sent / 1e6:.0f} MB in {HOLD_S:.0f} s; "
        f"RSS start {start / 1024:.1f} MB, peak {sampler.peak / 1024:.1f} MB, "
        f"1 s after the clients left {after / 1024:.1f} MB ({(after - start) / 1024:+.1f} MB); "
        f"small requests: {len(sampler.lat)}, p99 {sampler.p99_ms():.1f} ms, failed {sampler.failed}"
    )


# --- idle connections -------------------------------------------------------


def hold_idle(count, ready, leave):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks, refused = [], 0
    for _ in range(count):
        try:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", PORT))
            socks.append(s)
        except OSError:
            refused += 1
    ready.put((len(socks), refused))
    leave.wait()
    for s in socks:
        s.close()


def phase_idle():
    sampler = small_requests()
    sampler.start()
    ready = multiprocessing.Queue()
    leave = multiprocessing.Event()
    procs = [multiprocessing.Process(target=hold_idle, args=(10_000, ready, leave)) for _ in range(2)]
    t0 = time.monotonic()
    for p in procs:
        p.start()
    opened = [ready.get() for _ in procs]
    took = time.monotonic() - t0
    time.sleep(3.0)  # requests go on while the connections are held
    fds = len(os.listdir(f"/proc/{PID}/fd"))
    leave.set()
    for p in procs:
        p.join()
    sampler.join()
    with open(LOG, errors="replace") as f:
        emfile = f.read().count("Too many open files")
    print(
        f"idle connections: {sum(o[0] for o in opened)} opened in {took:.1f} s ({sum(o[1] for o in opened)} refused "
        f"by the client's own system); server descriptors while held: {fds}; small requests: {len(sampler.lat)}, "
        f"p99 {sampler.p99_ms():.1f} ms, failed {sampler.failed}; \"Too many open files\" in the log: {emfile}"
    )


if __name__ == "__main__":
    phase_h1()
    phase_h2()
    phase_idle()

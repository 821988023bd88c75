#!/usr/bin/env python3
"""Requests for sessions that are not running, against a running server.

  unknown_sessions.py PID PORT [COUNT]

For each route that answers 404 "session is not running" for an unknown
session id (send, focus, vscode, answer, close), COUNT (default 200,000)
pipelined requests on one keep-alive connection, each for a fresh random id
of 64 hexadecimal digits; then the same for POST /api/cloud/{id}/permission
of unknown cloud sessions (404 "no such pending request; refresh the
session"). Prints the resident memory before, right after and 3 s after
each flood, beside the goal: 3 s after, within 10 MB of before.
"""
import os
import selectors
import socket
import sys
import time

from clients import HOST
from procstat import rss_kb

PID, PORT = int(sys.argv[1]), int(sys.argv[2])
COUNT = int(sys.argv[3]) if len(sys.argv) > 3 else 200_000
GOAL_KB = 10 * 1024

ROUTES = [
    ("send", b'{"text":"hi"}', b"session is not running"),
    ("focus", b"", b"session is not running"),
    ("vscode", b"", b"session is not running"),
    ("answer", b'{"index":0}', b"session is not running"),
    ("close", b"", b"session is not running"),
    ("cloud permission", b'{"request_id":"r1","allow":false}', b"no such pending request"),
]


def path_of(route, rid):
    if route == "cloud permission":
        return f"/api/cloud/session_{rid}/permission"
    return f"/api/local/{rid}/{route}"


def requests(route, body, n):
    """The pipelined requests, in batches of bytes."""
    batch = []
    for _ in range(n):
        head = f"POST {path_of(route, os.urandom(32).hex())} HTTP/1.1\r\nHost: {HOST}\r\n"
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
        batch.append(head.encode() + body)
        if len(batch) == 1000:
            yield b"".join(batch)
            batch = []
    if batch:
        yield b"".join(batch)


def flood(route, body, text, n):
    """Sends n requests on one connection while reading the replies; the
    number of replies that carry the expected text."""
    conn = socket.create_connection((HOST, PORT))
    conn.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(conn, selectors.EVENT_READ | selectors.EVENT_WRITE)
    pending = requests(route, body, n)
    out = b""
    seen = 0
    tail = b""
    deadline = time.time() + 600
    while seen < n and time.time() < deadline:
        for _, events in sel.select(timeout=5):
            if events & selectors.EVENT_READ:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    conn.close()
                    return seen
                data = tail + chunk
                seen += data.count(text)
                tail = data[-(len(text) - 1):]
            if events & selectors.EVENT_WRITE:
                if not out:
                    out = next(pending, b"")
                    if not out:
                        sel.modify(conn, selectors.EVENT_READ)
                        continue
                sent = conn.send(out)
                out = out[sent:]
    conn.close()
    return seen


def main():
    fails = 0
    for route, body, text in ROUTES:
        before = rss_kb(PID)
        t0 = time.time()
        answered = flood(route, body, text, COUNT)
        took = time.time() - t0
        right_after = rss_kb(PID)
        time.sleep(3)
        after = rss_kb(PID)
        ok = after - before <= GOAL_KB and answered == COUNT
        fails += not ok
        print(
            f"{route:16s} {answered}/{COUNT} answered in {took:.1f} s; RSS {before / 1024:.1f} MB before, "
            f"{right_after / 1024:.1f} MB right after, {after / 1024:.1f} MB 3 s after "
            f"(+{(after - before) / 1024:.1f} MB; goal: within 10 MB of before, every request answered): "
            f"{'met' if ok else 'MISSED'}"
        )
    return fails


if __name__ == "__main__":
    sys.exit(1 if main() else 0)

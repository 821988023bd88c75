#!/usr/bin/env python3
"""Bursts of blocking work on a release server: outside probes that wait,
and clients that hold requests.

    pool_burst.py BINARY [--snapshots 2] [--warm 4] [--memory 300] [--uploads 200]

1. Twelve loopback Cyrus stand-ins in the workspace, six answering after
   12 s and six never (the snapshot's own limit is 8 s). Before each
   snapshot `warm` concurrent GET /api/memory leave pool threads idle; each
   snapshot is timed, and one second after it starts, GET /api/calendar
   beside it (one feed, a stand-in answering at once, fetched anew).
   Goal: a snapshot takes about one fetch limit (8-9 s), the calendar
   request under 1 s.
2. `memory` connections that each send GET /api/memory (40 projects with
   memory files) and read nothing, then `uploads` connections that each
   send the head of an 11,000,000-byte POST /api/upload and a few bytes a
   second of its body. The server's threads and resident memory are
   sampled every 50 ms; prints their peaks, and where they are 12 s after
   the clients left (idle pool threads leave after 10 s).
"""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def opts(argv):
    out = {"--snapshots": "2", "--warm": "4", "--memory": "300", "--uploads": "200"}
    for i in range(0, len(argv), 2):
        out[argv[i]] = argv[i + 1]
    return {k: int(v) for k, v in out.items()}


from clients import free_port  # noqa: E402


def cyrus_stand_in(delay):
    """A Cyrus server answering after `delay` seconds, or never (None)."""

    class H(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            if delay is None:
                time.sleep(3600)
                return
            time.sleep(delay)
            body = json.dumps({"status": "ok", "cyrus_cli_version": "1.0"}).encode()
            try:
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                                 % len(body) + body)
            except OSError:
                pass

        def log_message(self, *a):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), H)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}"


def feed_stand_in():
    """A calendar feed answering at once with one meeting."""
    ics = ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:1\r\nDTSTART:20300101T100000Z\r\n"
           "DTEND:20300101T110000Z\r\nSUMMARY:Standup\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n").encode()

    class H(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nContent-Length: %d\r\n\r\n"
                             % len(ics) + ics)

        def log_message(self, *a):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), H)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}/cal.ics"


def proc_status(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def get(port, path, timeout=60):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    start = time.monotonic()
    c.request("GET", path)
    r = c.getresponse()
    r.read()
    c.close()
    return r.status, time.monotonic() - start


def cyrus_part(port, pid, snapshots, warm):
    for i in range(snapshots):
        # Pool threads left idle by a few requests just before, as a page
        # that polls leaves them.
        readers = [threading.Thread(target=get, args=(port, "/api/memory")) for _ in range(warm)]
        for t in readers:
            t.start()
        for t in readers:
            t.join()
        out = {}
        t = threading.Thread(target=lambda: out.update(snapshot=get(port, "/api/snapshot")))
        t.start()
        time.sleep(1)
        out["calendar"] = get(port, "/api/calendar")
        threads = proc_status(pid, "Threads")
        t.join()
        (s_status, s_time), (c_status, c_time) = out["snapshot"], out["calendar"]
        print(f"  snapshot {i + 1}: {s_status} in {s_time:.2f} s; calendar 1 s in: {c_status} in {c_time:.3f} s; "
              f"threads meanwhile {threads}")


def hold_part(port, pid, memory, uploads):
    peak = {"Threads": 0, "VmRSS": 0}
    sampling = True

    def sample():
        while sampling:
            for k in peak:
                peak[k] = max(peak[k], proc_status(pid, k))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    before = {k: proc_status(pid, k) for k in peak}
    held = []
    for _ in range(memory):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(b"GET /api/memory HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        held.append(s)
    time.sleep(2)
    mid = {k: proc_status(pid, k) for k in peak}
    slow = []
    for _ in range(uploads):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/png\r\n"
                  b"Content-Length: 11000000\r\n\r\n\x89PNG\r\n\x1a\n")
        slow.append(s)
    for _ in range(5):
        for s in slow:
            try:
                s.send(b"p" * 16)
            except OSError:
                pass
        time.sleep(1)
    small = get(port, "/api/state")
    for s in held + slow:
        s.close()
    time.sleep(12)
    sampling = False
    sampler.join()
    after = {k: proc_status(pid, k) for k in peak}
    print(f"  threads: before {before['Threads']}, with {memory} unread GET /api/memory {mid['Threads']}, "
          f"peak {peak['Threads']}, 12 s after {after['Threads']}")
    print(f"  RSS MB: before {before['VmRSS'] / 1024:.1f}, with the reads {mid['VmRSS'] / 1024:.1f}, "
          f"peak {peak['VmRSS'] / 1024:.1f}, 12 s after {after['VmRSS'] / 1024:.1f}")
    print(f"  GET /api/state meanwhile: {small[0]} in {small[1]:.3f} s")


def main():
    binary = sys.argv[1]
    o = opts(sys.argv[2:])
    home = tempfile.mkdtemp(prefix="pool-burst-")
    try:
        urls = [cyrus_stand_in(12) for _ in range(6)] + [cyrus_stand_in(None) for _ in range(6)]
        os.makedirs(os.path.join(home, ".corvantis"))
        with open(os.path.join(home, ".corvantis", "state.json"), "w") as f:
            json.dump({"active": "w1", "calendars": [feed_stand_in()],
                       "workspaces": [{"id": "w1", "name": "Bench", "hue": 1, "cyrus": urls}]}, f)
        for p in range(40):
            folder = os.path.join(home, ".claude", "projects", f"-home-p{p}", "memory")
            os.makedirs(folder)
            lines = []
            for m in range(10):
                with open(os.path.join(folder, f"note{m}.md"), "w") as f:
                    f.write(f"# note {m}\n" + "remembered text. " * 200)
                lines.append(f"- [note {m}](note{m}.md)")
            with open(os.path.join(folder, "MEMORY.md"), "w") as f:
                f.write("\n".join(lines) + "\n")
        port = free_port()
        # Every calendar request fetches its feed (on the blocking pool).
        env = dict(os.environ, HOME=home, CORVANTIS_PORT=str(port), CORVANTIS_CALENDAR_CACHE_MS="0")
        with open(os.path.join(home, "out"), "w") as log:
            server = subprocess.Popen([binary], env=env, stdout=log, stderr=log)
        try:
            for _ in range(200):
                try:
                    get(port, "/api/state", 1)
                    break
                except OSError:
                    time.sleep(0.05)
            print(f"{binary}")
            cyrus_part(port, server.pid, o["--snapshots"], o["--warm"])
            # Idle pool threads leave after 10 s.
            time.sleep(12)
            hold_part(port, server.pid, o["--memory"], o["--uploads"])
        finally:
            server.kill()
            server.wait()
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

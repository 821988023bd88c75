#!/usr/bin/env python3
"""PUT /api/ui with a large body of small numbers, which the server refuses
with 400 "page state is over 1 MB".

    json_body.py BUILD [--elements 950000] [--repeat 20] [--at-once 40]

Prints the time per body (client side, loopback, one at a time), the
server's CPU time per body, the server's resident memory before and its peak (VmHWM) after the single
bodies, and for --at-once bodies sent together: the time until all are
answered, the slowest wait and the peak resident memory.
"""
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def opts(argv):
    out = {"--elements": "950000", "--repeat": "20", "--at-once": "40"}
    for i in range(0, len(argv), 2):
        out[argv[i]] = argv[i + 1]
    return out


def status_kib(pid, key):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def cpu_ms(pid):
    # utime and stime, the 14th and 15th fields, after the command's parentheses.
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def main():
    build = sys.argv[1]
    o = opts(sys.argv[2:])
    n = int(o["--elements"])
    body = json.dumps({"ws": "personal", "values": {"k": [1] * n}}, separators=(",", ":")).encode()
    home = tempfile.mkdtemp(prefix="corvantis-json-bench-")
    os.makedirs(os.path.join(home, ".corvantis"))
    json.dump({"active": "personal", "workspaces": [{"id": "personal", "name": "Personal", "hue": 1}]},
              open(os.path.join(home, ".corvantis", "state.json"), "w"))
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    env = {**os.environ, "HOME": home, "CORVANTIS_PORT": str(port)}
    server = subprocess.Popen([os.path.join(build, "corvantis")], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    server.stdout.readline()

    def put(conn):
        t = time.perf_counter()
        conn.request("PUT", "/api/ui", body=body, headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        text = r.read()
        ms = (time.perf_counter() - t) * 1000
        assert r.status == 400 and text == b"page state is over 1 MB", (r.status, text[:200])
        return ms

    try:
        t = time.perf_counter()
        json.loads(body)
        py = (time.perf_counter() - t) * 1000
        print("body %d bytes (%d numbers); CPython json.loads of it %.1f ms" % (len(body), n, py))
        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request("GET", "/api/ui")
        conn.getresponse().read()
        before = status_kib(server.pid, "VmRSS")
        cpu = cpu_ms(server.pid)
        times = [put(conn) for _ in range(int(o["--repeat"]))]
        cpu = (cpu_ms(server.pid) - cpu) / len(times)
        peak = status_kib(server.pid, "VmHWM")
        print("one at a time over %d bodies: min %.1f ms, median %.1f ms, max %.1f ms" %
              (len(times), min(times), statistics.median(times), max(times)))
        print("  server CPU time per body %.1f ms (reading the body from the socket included)" % cpu)
        print("  resident before %d KiB, peak %d KiB: %.2f x the body above it" %
              (before, peak, (peak - before) * 1024 / len(body)))
        k = int(o["--at-once"])
        waits = [0.0] * k
        conns = [http.client.HTTPConnection("127.0.0.1", port) for _ in range(k)]
        for c in conns:
            c.connect()
        go = threading.Barrier(k + 1)

        def one(i):
            go.wait()
            waits[i] = put(conns[i])

        threads = [threading.Thread(target=one, args=(i,)) for i in range(k)]
        for th in threads:
            th.start()
        go.wait()
        t = time.perf_counter()
        for th in threads:
            th.join()
        total = (time.perf_counter() - t) * 1000
        print("%d at once: all answered in %.0f ms, slowest wait %.0f ms, peak resident %d KiB" %
              (k, total, max(waits), status_kib(server.pid, "VmHWM")))
    finally:
        server.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

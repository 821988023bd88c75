#!/usr/bin/env python3
"""Concurrent large replies of one running server.

  large_replies.py PID PORT HOME ROUNDS CLIENTS

PUT /api/todos with 1,000 cards {"k":[0,0,...]} of 900 zeros each (1.8 MB
sent; the file, indented, is about 8 MB), then ROUNDS rounds of CLIENTS
concurrent GET /api/todos, each on a connection of its own; between rounds
one card changes, so that each round reads a new version of the file. The
server's resident memory is sampled every 10 ms; its peak (VmHWM) is read
at the end. Goal: every reply 200 with the whole board, no crash, peak RSS
under 400 MB.
"""
import http.client
import json
import os
import sys
import threading
import time

PID, PORT, HOME = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ROUNDS, CLIENTS = int(sys.argv[4]), int(sys.argv[5])


def status_kb(key):
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def alive():
    try:
        os.kill(PID, 0)
        return True
    except OSError:
        return False


def request(method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=300)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def board(version):
    cards = [{"k": [0] * 900} for _ in range(1000)]
    cards[0]["v"] = version
    return json.dumps(cards, separators=(",", ":"))


def main():
    rss_before = status_kb("VmRSS")
    print(f"server RSS before: {rss_before / 1024:.1f} MB")
    worst_ok = True
    for rnd in range(ROUNDS):
        sent = board(rnd)
        status, data = request("PUT", "/api/todos", sent)
        if status != 200:
            print(f"PUT answered {status}: {data[:200]!r}")
            sys.exit(1)
        size = os.path.getsize(os.path.join(HOME, ".corvantis", "todos.json"))
        expected = json.loads(sent)
        results = [None] * CLIENTS
        start = threading.Barrier(CLIENTS + 1)

        def get(i):
            start.wait()
            try:
                s, d = request("GET", "/api/todos")
                results[i] = (s, len(d), time.monotonic(), d if s == 200 else d[:200])
            except Exception as e:  # a reset or a closed connection
                results[i] = (type(e).__name__, 0, time.monotonic(), b"")

        threads = [threading.Thread(target=get, args=(i,)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        peak_sampled = 0
        start.wait()
        t0 = time.monotonic()
        while any(t.is_alive() for t in threads):
            if alive():
                peak_sampled = max(peak_sampled, status_kb("VmRSS"))
            time.sleep(0.01)
        for t in threads:
            t.join()
        statuses = {}
        whole = 0
        for s, n, _, d in results:
            statuses[s] = statuses.get(s, 0) + 1
            if s == 200 and json.loads(d) == expected:
                whole += 1
        last = max(r[2] for r in results) - t0
        ok = statuses.get(200, 0) == CLIENTS and whole == CLIENTS and alive()
        worst_ok = worst_ok and ok
        print(f"round {rnd + 1}: file {size:,} bytes; {CLIENTS} GETs -> {statuses}, {whole} whole boards; "
              f"last reply after {last:.2f} s; peak RSS sampled {peak_sampled / 1024:.1f} MB; "
              f"server {'running' if alive() else 'GONE'}")
        if not alive():
            break
    if alive():
        hwm = status_kb("VmHWM")
        time.sleep(1)
        print(f"peak RSS (VmHWM) {hwm / 1024:.1f} MB (goal < 400 MB); RSS 1 s later {status_kb('VmRSS') / 1024:.1f} MB")
    print(f"all answered 200 with the whole board, no crash: {'yes' if worst_ok else 'NO'} (goal: yes)")
    err = open(os.path.join(HOME, "out"), errors="replace").read()
    tail = [l for l in err.splitlines() if "online" not in l][-5:]
    if tail:
        print("server log (last lines):")
        for l in tail:
            print("  " + l)


main()

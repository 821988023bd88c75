#!/usr/bin/env python3
"""Replies that are never read, against one running server; each figure
beside its goal.

  unread_replies.py NAME PID PORT LOG PHASE CONNECTIONS HOLD_S

PHASE board: a 1.8 MB board is saved first (PUT /api/todos: 1,000 cards
  {"k": [0, ... 900 zeros]}); then CONNECTIONS h2c connections each announce
  SETTINGS_INITIAL_WINDOW_SIZE=0 and ask GET /api/todos once, and never read.
PHASE app: the same with GET /ui/app.js, nothing saved first.

The attack is held HOLD_S seconds. Meanwhile another client asks GET
/api/state every 20 ms (the sampler), and in board phase a client that reads
asks the whole board. Then the attack's connections close, the probes go on
for 3 s, and one more request on a new connection must be answered. The
server's log is searched for failed allocations.
"""
import resource
import socket
import struct
import sys
import threading
import time

from clients import KeptConnection, Sampler, frame, request, request_block

NAME, PID, PORT, LOG, PHASE = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
CONNECTIONS, HOLD_S = int(sys.argv[6]), float(sys.argv[7])
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def verdict(ok):
    return "met" if ok else "NOT met"


board = b"[" + b",".join([b'{"k":[' + b",".join([b"0"] * 900) + b"]}"] * 1000) + b"]"
path = "/api/todos" if PHASE == "board" else "/ui/app.js"
if PHASE == "board":
    status, _ = request(PORT, "PUT", "/api/todos", board, timeout=30)
    if status != 200:
        print(f"{NAME}: PUT /api/todos answered {status}")

attack = PREFACE + frame(4, 0, 0, struct.pack(">HI", 4, 0)) + frame(1, 0x5, 1, request_block(2, path))
sampler = Sampler(PID, 0.02, KeptConnection(PORT))
sampler.start()
reader = {}


def read_board():
    time.sleep(HOLD_S / 3)
    t0 = time.monotonic()
    status, body = request(PORT, "GET", "/api/todos", timeout=HOLD_S)
    reader.update(status=status, whole=body == board, seconds=time.monotonic() - t0)


if PHASE == "board":
    t = threading.Thread(target=read_board)
    t.start()
conns, refused = [], 0
t0 = time.monotonic()
for _ in range(CONNECTIONS):
    try:
        c = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        c.sendall(attack)
        conns.append(c)
    except OSError:
        refused += 1
opened = time.monotonic() - t0
time.sleep(max(0.0, HOLD_S - opened))
for c in conns:
    c.close()
time.sleep(3)
after_status, _ = request(PORT, "GET", "/api/state", timeout=10)
sampler.join()
if PHASE == "board":
    t.join()
with open(LOG, errors="replace") as f:
    log = f.read()
bad_alloc = log.count("bad_alloc")
peak_mb = sampler.peak / 1024
print(f"{NAME}, {CONNECTIONS} connections x GET {path} with window 0, held {HOLD_S:.0f} s "
      f"({len(conns)} opened in {opened:.1f} s, {refused} not):")
print(f"  peak RSS {peak_mb:.0f} MB (goal < 400 MB: {verdict(peak_mb < 400)})")
print(f"  small probes answered {sampler.answered():.1f} % of {len(sampler.lat) + sampler.failed}, "
      f"p99 {sampler.p99_ms():.0f} ms (goal >= 99 %: {verdict(sampler.answered() >= 99)})")
if PHASE == "board":
    print(f"  a reader's GET /api/todos during the attack: {reader.get('status')}, whole board "
          f"{reader.get('whole')}, {reader.get('seconds', 0):.1f} s "
          f"(goal 200 and whole: {verdict(reader.get('status') == 200 and reader.get('whole'))})")
print(f"  a new connection afterwards: {after_status} (goal 200: {verdict(after_status == 200)})")
print(f"  failed allocations in the log: {bad_alloc}")

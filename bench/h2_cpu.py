#!/usr/bin/env python3
"""Server CPU per HTTP/2 request and throughput, several servers side by side
in one run, rounds alternated; each figure beside its goal.

  h2_cpu.py ROUNDS REQUESTS CPUS LOAD_CPUS NAME=EXECUTABLE ...

Each round starts every server anew (pinned to CPUS, a fresh HOME; the one
named nginx with bench/nginx.conf), warms it with a short h2load run, then
runs `h2load -n REQUESTS -c 64 -m 10 -t 4 URL` against it once and stops it;
the order is turned by one from round to round. A server's CPU is what
/proc/PID/stat (utime + stime) says it used during the measured run, all its
processes added up (nginx's workers are its master's children). The first
server named is the one judged, the second its yardstick for CPU (goal: the
median CPU per request at most 1.03 x its), the last nginx (goal: the median
throughput at least 1.6 x its). Every run must end with 0 failed requests and
only 2xx replies.
"""
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS, REQUESTS, CPUS, LOAD_CPUS = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
SERVERS = [tuple(arg.split("=", 1)) for arg in sys.argv[5:]]
PATH = "/api/local/approvals"
TICK = os.sysconf("SC_CLK_TCK")
HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def family(pid):
    """The process and its children (nginx's workers)."""
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return pids


def cpu_ticks(pid):
    total = 0
    for p in family(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total


def h2load(n, url):
    return subprocess.run(
        ["taskset", "-c", LOAD_CPUS, "h2load", "-n", str(n), "-c", "64", "-m", "10", "-t", "4", url],
        capture_output=True,
        text=True,
    ).stdout


def start(name, exe, home):
    """Starts a server; its process and URL once it answers."""
    port = free_port()
    out = open(os.path.join(home, "out"), "w")
    if name == "nginx":
        os.makedirs(os.path.join(home, "tmp"), exist_ok=True)
        with open(os.path.join(HERE, "nginx.conf")) as f:
            conf = f.read().replace("@HTTP_PORT@", str(free_port())).replace("@H2_PORT@", str(port))
        with open(os.path.join(home, "nginx.conf"), "w") as f:
            f.write(conf)
        argv = [exe, "-p", home, "-c", os.path.join(home, "nginx.conf"), "-e", os.path.join(home, "error.log")]
        env = os.environ
    else:
        argv = [exe]
        env = dict(os.environ, HOME=home, CORVANTIS_PORT=str(port))
    proc = subprocess.Popen(["taskset", "-c", CPUS] + argv, env=env, stdout=out, stderr=subprocess.STDOUT)
    url = f"http://127.0.0.1:{port}{PATH}"
    for _ in range(200):
        probe = subprocess.run(["curl", "-s", "-o", "/dev/null", "--http2-prior-knowledge", url])
        if probe.returncode == 0:
            return proc, url
        time.sleep(0.05)
    proc.kill()
    sys.exit(f"{name} did not answer")


def run(name, exe):
    with tempfile.TemporaryDirectory() as home:
        proc, url = start(name, exe, home)
        try:
            h2load(REQUESTS // 5, url)
            before = cpu_ticks(proc.pid)
            out = h2load(REQUESTS, url)
            used = cpu_ticks(proc.pid) - before
        finally:
            proc.terminate()
            proc.wait()
    rps = float(re.search(r"finished in [\d.]+\w*, ([\d.]+) req/s", out).group(1))
    m = re.search(r"requests: (\d+) total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored", out)
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    bad = int(m.group(4)) + int(m.group(5)) + int(codes.group(2)) + int(codes.group(3)) + int(codes.group(4))
    bad += REQUESTS - int(codes.group(1))
    return used / TICK / REQUESTS * 1e6, rps, bad


cpu = {s[0]: [] for s in SERVERS}
rps = {s[0]: [] for s in SERVERS}
bad = {s[0]: 0 for s in SERVERS}
for r in range(ROUNDS):
    order = SERVERS[r % len(SERVERS) :] + SERVERS[: r % len(SERVERS)]
    line = []
    for name, exe in order:
        c, t, b = run(name, exe)
        cpu[name].append(c)
        rps[name].append(t)
        bad[name] += b
        line.append(f"{name} {c:6.2f} us/req {t:9.0f} req/s{'' if not b else f' {b} failed or non-2xx'}")
    print(f"round {r + 1}: " + " | ".join(line), flush=True)


def verdict(ok):
    return "met" if ok else "NOT met"


print()
for name, _ in SERVERS:
    print(
        f"{name:>10}: median CPU {statistics.median(cpu[name]):6.2f} us/request, "
        f"median throughput {statistics.median(rps[name]):9.0f} req/s, failed or non-2xx {bad[name]}"
    )
ours, base, nginx = SERVERS[0][0], SERVERS[1][0], SERVERS[-1][0]
cpu_ratio = statistics.median(cpu[ours]) / statistics.median(cpu[base])
per_round = statistics.median(a / b for a, b in zip(cpu[ours], cpu[base]))
print(
    f"CPU per request {ours} / {base}: {cpu_ratio:.3f} (median of the rounds' ratios {per_round:.3f}); "
    f"goal <= 1.03: {verdict(cpu_ratio <= 1.03)}"
)
for name, _ in SERVERS[:-1]:
    ratio = statistics.median(rps[name]) / statistics.median(rps[nginx])
    rounds = [a / b for a, b in zip(rps[name], rps[nginx])]
    print(
        f"throughput {name} / {nginx}: {ratio:.2f} (rounds {min(rounds):.2f}-{max(rounds):.2f})"
        + (f"; goal >= 1.6: {verdict(ratio >= 1.6)}" if name == ours else "")
    )
print(f"failed or non-2xx requests of {ours}: {bad[ours]} (goal 0: {verdict(bad[ours] == 0)})")

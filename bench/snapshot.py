#!/usr/bin/env python3
"""GET /api/snapshot against a release server with live sessions.

    snapshot.py BUILD HOME [--sessions 30] [--latency-ms 0] [--polls 200]
                [--memory-polls 0] [--lapse]

HOME holds the bench corpus (bench/gen_sessions.py). This script adds, each
run: 10 git repositories, `sessions` live sessions (real `sleep` processes
with registry entries and transcripts that also feed the usage forecast's
ledger), their titles (already named), its own state.json, credentials, and
loopback stand-ins for the plan-usage and cloud-session API, Linear and one
Cyrus server, answering after `latency-ms`.

Prints: first poll, warm p50/p95 (client-side time on loopback), server CPU
per warm poll (its own and its reaped children's), child processes started
per warm poll (strace over 30 polls), the poll on which the git and skills
caches lapse (with --lapse: 61 s idle first), and resident memory over
--memory-polls polls.
"""
import http.client
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def opts(argv):
    out = {"--sessions": "30", "--latency-ms": "0", "--polls": "200", "--memory-polls": "0"}
    i = 0
    flags = set()
    while i < len(argv):
        if argv[i] == "--lapse":
            flags.add("lapse")
            i += 1
        else:
            out[argv[i]] = argv[i + 1]
            i += 2
    return out, flags


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


def stub(latency):
    now = time.time()

    class H(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Head and body leave in one write, as a real server sends them: two
        # small writes on one connection meet the client's delayed ACK and
        # stall each other for 40 ms, which would be timed as the server's.
        wbufsize = -1
        disable_nagle_algorithm = True

        def log_message(self, *a):
            pass

        def answer(self, body):
            time.sleep(latency)
            data = json.dumps(body).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path.startswith("/api/oauth/usage"):
                self.answer({"limits": [{"kind": "weekly_all", "percent": 40, "resets_at": iso(now + 3 * 86400)},
                                        {"kind": "session", "percent": 10, "resets_at": iso(now + 3600)}]})
            elif self.path.startswith("/v1/sessions"):
                self.answer({"data": [{"id": "session_%d" % i, "title": "cloud %d" % i, "session_status": "idle",
                                       "session_context": {"outcomes": [{"git_info": {"repo": "me/r%d" % i}}]}}
                                      for i in range(20)], "has_more": False})
            elif self.path == "/status":
                self.answer({"status": "idle"})
            elif self.path == "/version":
                self.answer({"cyrus_cli_version": "1.0"})
            else:
                self.answer({})

        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            self.rfile.read(n)
            nodes = [{"id": "t%d" % i, "status": "active", "updatedAt": iso(now - 3600),
                      "appUser": {"name": "127-agent"}} for i in range(30)]
            self.answer({"data": {"agentSessions": {"nodes": nodes}}})

    srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
    srv.daemon_threads = True
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


def prepare(home, n):
    rng = random.Random(7)
    shutil.rmtree(os.path.join(home, ".corvantis"), ignore_errors=True)
    shutil.rmtree(os.path.join(home, ".claude", "sessions"), ignore_errors=True)
    os.makedirs(os.path.join(home, ".corvantis"))
    os.makedirs(os.path.join(home, ".claude", "sessions"))
    repos = []
    for r in range(10):
        path = os.path.join(home, "repos", "r%d" % r)
        if not os.path.isdir(os.path.join(path, ".git")):
            os.makedirs(path, exist_ok=True)
            subprocess.run(["git", "-C", path, "init", "-q", "-b", "main"], check=True)
            open(os.path.join(path, "a.txt"), "w").write("a\n")
            subprocess.run(["git", "-C", path, "-c", "user.name=b", "-c", "user.email=b@b", "add", "."], check=True)
            subprocess.run(["git", "-C", path, "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-qm", "a"],
                           check=True)
            for k in range(r):
                open(os.path.join(path, "dirty%d.txt" % k), "w").write("x\n")
        repos.append(path)
    live_dir = os.path.join(home, ".claude", "projects", "-bench-live")
    os.makedirs(live_dir, exist_ok=True)
    procs, titles = [], {}
    now = time.time()
    for i in range(n):
        p = subprocess.Popen(["sleep", "100000"])
        procs.append(p)
        lstart = subprocess.run(["ps", "-p", str(p.pid), "-o", "lstart="], env={**os.environ, "TZ": "UTC"},
                                capture_output=True, text=True).stdout.strip()
        sid = "%08x-0000-4000-8000-%012x" % (i, i)
        entry = {"sessionId": sid, "pid": p.pid, "procStart": lstart, "cwd": repos[i % 10],
                 "startedAt": int(now * 1000) - i, "updatedAt": int(now * 1000) - i,
                 "messagingSocketPath": "/tmp/none-%d.sock" % i}
        json.dump(entry, open(os.path.join(home, ".claude", "sessions", "%d.json" % i), "w"))
        with open(os.path.join(live_dir, sid + ".jsonl"), "w") as f:
            for k in range(2000):
                t = now - rng.uniform(0, 7 * 86400)
                if k % 2 == 0:
                    f.write(json.dumps({"type": "user", "timestamp": iso(t), "uuid": "u%d" % k,
                                        "message": {"role": "user", "content": "do the thing %d" % k}}) + "\n")
                else:
                    f.write(json.dumps({"type": "assistant", "timestamp": iso(t), "requestId": "r%d-%d" % (i, k),
                                        "message": {"id": "m%d-%d" % (i, k), "model": "claude-opus",
                                                    "role": "assistant",
                                                    "content": [{"type": "text", "text": "done " * 20}],
                                                    "usage": {"input_tokens": rng.randint(10, 5000),
                                                              "output_tokens": rng.randint(10, 2000),
                                                              "cache_read_input_tokens": 30000}}}) + "\n")
        titles[sid] = {"human": "Name%d" % i, "v": 2, "label": "Doing Work", "stage": 2}
    json.dump(titles, open(os.path.join(home, ".corvantis", "session-titles.json"), "w"))
    os.makedirs(os.path.join(home, ".claude"), exist_ok=True)
    json.dump({"claudeAiOauth": {"accessToken": "bench-token", "expiresAt": int(now * 1000) + 86400000}},
              open(os.path.join(home, ".claude", ".credentials.json"), "w"))
    return procs


def cpu_ticks(pid):
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in f[11:15])  # utime stime cutime cstime


def rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def main():
    build, home = sys.argv[1], sys.argv[2]
    o, flags = opts(sys.argv[3:])
    n = int(o["--sessions"])
    latency = int(o["--latency-ms"]) / 1000.0
    api = stub(latency)
    base = "http://127.0.0.1:%d" % api.server_address[1]
    procs = prepare(home, n)
    json.dump({"active": "w1", "linear_key": "lin_bench",
               "workspaces": [{"id": "w1", "name": "Bench", "hue": 1, "cyrus": [base]}]},
              open(os.path.join(home, ".corvantis", "state.json"), "w"), indent=2)
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    env = {**os.environ, "HOME": home, "CORVANTIS_PORT": str(port), "CORVANTIS_URL_ANTHROPIC": base,
           "CORVANTIS_URL_LINEAR": base}
    server = subprocess.Popen([os.path.join(build, "corvantis")], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    server.stdout.readline()
    conn = http.client.HTTPConnection("127.0.0.1", port)

    def poll():
        t = time.perf_counter()
        conn.request("GET", "/api/snapshot?ws=w1")
        r = conn.getresponse()
        body = r.read()
        ms = (time.perf_counter() - t) * 1000
        assert r.status == 200, body
        return ms, body

    try:
        first, body = poll()
        snap = json.loads(body)
        assert len(snap["local"]) == n, len(snap["local"])
        assert all("git" in x for x in snap["local"])
        print("sessions %d, latency %d ms: first poll %.1f ms (forecast %s)"
              % (n, latency * 1000, first, "forecast" in snap["usage"]))
        for _ in range(5):
            poll()
        polls = int(o["--polls"])
        c0 = cpu_ticks(server.pid)
        times = [poll()[0] for _ in range(polls)]
        c1 = cpu_ticks(server.pid)
        hz = os.sysconf("SC_CLK_TCK")
        q = statistics.quantiles(times, n=20)
        print("  warm over %d polls: p50 %.1f ms, p95 %.1f ms; server CPU %.2f ms per poll"
              % (polls, statistics.median(times), q[18], (c1 - c0) * 1000.0 / hz / polls))
        trace = "/tmp/ov-strace-%d.log" % server.pid
        st = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=execve,clone,clone3,vfork,fork", "-p",
                               str(server.pid), "-o", trace])
        time.sleep(0.5)
        for _ in range(30):
            poll()
        st.send_signal(signal.SIGINT)
        st.wait()
        execs = sum(1 for line in open(trace) if "execve(" in line)
        print("  child programs started over 30 warm polls: %d" % execs)
        if "lapse" in flags:
            time.sleep(61)
            lapse = poll()[0]
            print("  poll after 61 s idle (git and skills caches lapsed): %.1f ms" % lapse)
        mem_polls = int(o["--memory-polls"])
        if mem_polls:
            marks = [rss_kib(server.pid)]
            for i in range(mem_polls):
                poll()
                if (i + 1) % (mem_polls // 4) == 0:
                    marks.append(rss_kib(server.pid))
            print("  resident memory over %d polls (KiB): %s" % (mem_polls, " ".join(str(m) for m in marks)))
    finally:
        server.kill()
        for p in procs:
            p.kill()
        api.shutdown()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# Live sessions for the listing benchmarks: N `sleep` processes with
# registry entries under HOME/.claude/sessions pointing at the first N
# transcripts of the corpus, their start recorded as the agent records it
# on this platform (clock ticks on Linux) or, with --lstart, as the `ps`
# text. Prints "ready" and keeps them until it is killed.
#   live_sessions.py HOME [N] [--lstart]
import glob, json, os, signal, subprocess, sys, time

home = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2].isdigit() else 30
lstart = "--lstart" in sys.argv
folder = os.path.join(home, ".claude", "sessions")
os.makedirs(folder, exist_ok=True)
transcripts = sorted(glob.glob(os.path.join(home, ".claude", "projects", "*", "*.jsonl")))[:n]
procs = []


def start_of(pid):
    if lstart or not os.path.exists(f"/proc/{pid}/stat"):
        return subprocess.run(["ps", "-p", str(pid), "-o", "lstart="], env={**os.environ, "TZ": "UTC"},
                              capture_output=True, text=True).stdout
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return stat[stat.rindex(")") + 2:].split()[19]


for i, t in enumerate(transcripts):
    p = subprocess.Popen(["sleep", "3600"])
    procs.append(p)
    now = int(time.time() * 1000)
    entry = {"pid": p.pid, "sessionId": os.path.basename(t)[:-6], "cwd": "/work", "startedAt": now,
             "procStart": start_of(p.pid), "kind": "interactive", "entrypoint": "cli", "name": f"agent{i}",
             "status": "idle", "updatedAt": now + i, "statusUpdatedAt": now + i,
             "messagingSocketPath": f"/tmp/none-{p.pid}.sock"}
    with open(os.path.join(folder, f"{p.pid}.json"), "w") as f:
        json.dump(entry, f)


def stop(*_):
    for p in procs:
        p.kill()
        try:
            os.unlink(os.path.join(folder, f"{p.pid}.json"))
        except OSError:
            pass
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
signal.signal(signal.SIGINT, stop)
print("ready", flush=True)
while True:
    time.sleep(3600)

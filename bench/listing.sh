#!/usr/bin/env bash
# The session listing over HTTP with 30 live sessions on the generated HOME
# (bench/gen_sessions.py): GET /api/local/asks and /api/bus/agents, which
# list every live session, timed on one kept-alive connection.
#   HOME_DIR=/tmp/corvantis-bench-home [BIN=build/release/corvantis] [FORM=--lstart] bash bench/listing.sh
set -euo pipefail
cd "$(dirname "$0")/.."
home=${HOME_DIR:-/tmp/corvantis-bench-home}
bin=${BIN:-build/release/corvantis}
[ -d "$home/.claude/projects" ] || python3 bench/gen_sessions.py "$home"
cat "$home"/.claude/projects/*/*.jsonl > /dev/null

coproc LIVE { exec python3 bench/live_sessions.py "$home" 30 ${FORM:-}; }
read -r ready <&"${LIVE[0]}"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME=$home CORVANTIS_PORT=$port "$bin" > /dev/null 2>&1 &
server=$!
trap 'kill $server $LIVE_PID 2>/dev/null; wait 2>/dev/null' EXIT
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/api/local/asks" && break; sleep 0.05; done

python3 - "$port" <<'PY'
import http.client, json, statistics, sys, time
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]))
def get(path):
    c.request("GET", path); r = c.getresponse(); return r.read()
listed = len(json.loads(get("/api/bus/agents")))
for path in ("/api/local/asks", "/api/bus/agents"):
    for _ in range(20): get(path)
    times = []
    for _ in range(300):
        t = time.perf_counter(); get(path); times.append((time.perf_counter() - t) * 1000)
    times.sort()
    print(f"{path}: {listed} sessions listed; p50 {statistics.median(times):.2f} ms, "
          f"p95 {times[int(len(times) * 0.95)]:.2f} ms, mean {statistics.mean(times):.2f} ms")
PY
echo "server CPU: $(ps -o time= -p $server)"

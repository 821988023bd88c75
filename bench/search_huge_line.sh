#!/usr/bin/env bash
# A transcript too large to hold beside one that holds the needle: one user
# line of MB megabytes (default 1200) that starts with "hugestart" and
# ends with "hugeneedle", and a small transcript holding "hugeneedle", the
# server under `prlimit --as=AS` (default 3 GiB). Prints the status, the
# hits and the time of q=hugeneedle, q=hugestart and q= (the recent list),
# then the server's peak resident memory. Goal: every answer 200, the small
# transcript's hit in the first and the third.
#   MB (default 1200), AS (bytes, default 3221225472), BIN (default
#   build/release/corvantis)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash
mb=${MB:-1200}
bin=${BIN:-build/release/corvantis}
home=$(mktemp -d)
trap 'kill $pid 2>/dev/null; rm -rf "$home"' EXIT
mkdir -p "$home/.claude/projects/-huge" "$home/.claude/projects/-small"
python3 - "$home/.claude/projects" "$mb" <<'PY'
import os, sys
projects, mb = sys.argv[1], int(sys.argv[2])
unit = b"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0123456789+/" * 21800  # about 1 MB
with open(os.path.join(projects, "-small", "small.jsonl"), "wb") as f:
    f.write(b'{"type":"user","cwd":"/w/small","timestamp":"2026-01-01T00:00:00Z",'
            b'"message":{"content":"where is the hugeneedle"}}\n')
os.utime(os.path.join(projects, "-small", "small.jsonl"), (1700000000, 1700000000))
with open(os.path.join(projects, "-huge", "huge.jsonl"), "wb") as f:
    f.write(b'{"type":"user","cwd":"/w/huge","timestamp":"2026-01-02T00:00:00Z","message":{"content":"hugestart ')
    written = 0
    while written < mb * 1024 * 1024:
        f.write(unit)
        written += len(unit)
    f.write(b' hugeneedle"}}\n')
PY
cat "$home/.claude/projects"/*/*.jsonl > /dev/null
port=$(free_port)
HOME=$home CORVANTIS_PORT=$port prlimit --as="${AS:-3221225472}" "$bin" > "$home/out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q online "$home/out" 2>/dev/null && break; sleep 0.05; done
for q in hugeneedle hugestart ""; do
  python3 - "$port" "$q" <<'PY'
import json, sys, time, urllib.error, urllib.parse, urllib.request
port, q = sys.argv[1], sys.argv[2]
url = "http://127.0.0.1:%s/api/search?q=%s" % (port, urllib.parse.quote(q))
start = time.monotonic()
try:
    with urllib.request.urlopen(url, timeout=900) as r:
        status, body = r.status, r.read()
except urllib.error.HTTPError as e:
    status, body = e.code, e.read()
took = time.monotonic() - start
hits = [h["session_id"] for h in json.loads(body)] if status == 200 else body[:80]
print("q=%-12s %d %s  %.1f s" % (q, status, hits, took))
PY
done
echo "server peak RSS: $(( $(awk '/VmHWM/ {print $2}' /proc/$pid/status) / 1024 )) MB"

#!/usr/bin/env bash
# Session listing, events and search on a generated 2 GB HOME (made once by
# bench/gen_sessions.py, not committed, reused by later runs).
#   HOME_DIR=/tmp/corvantis-bench-home bash bench/sessions.sh
set -euo pipefail
cd "$(dirname "$0")/.."
home=${HOME_DIR:-/tmp/corvantis-bench-home}
build=build/release
[ -d "$home/.claude/projects" ] || python3 bench/gen_sessions.py "$home"
# Read everything once so that every run sees a warm page cache.
cat "$home"/.claude/projects/*/*.jsonl > /dev/null

CORVANTIS_BENCH_HOME=$home "$build/bench/sessions_bench"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME=$home CORVANTIS_PORT=$port "$build/corvantis" > /dev/null &
server=$!
trap 'kill $server 2>/dev/null' EXIT
for _ in $(seq 100); do curl -s -o /dev/null -X POST "http://127.0.0.1:$port/api/restore" && break; sleep 0.05; done
events=ffffffff-ffff-ffff-ffff-ffffffffffff
ls -l "$home"/.claude/projects/*/$events.jsonl
hyperfine -N --warmup 3 --runs 30 "curl -s -o /dev/null http://127.0.0.1:$port/api/local/$events/events"
hyperfine -N -i --warmup 1 --runs 5 \
  "curl -s -o /dev/null http://127.0.0.1:$port/api/search?q=zqxjvkwpq" \
  "rg -c -i -F --no-ignore --hidden zqxjvkwpq $home/.claude/projects"
echo "server RSS after the searches: $(awk '/VmHWM/ {print $2, $3}' /proc/$server/status) peak, $(awk '/VmRSS/ {print $2, $3}' /proc/$server/status) now"

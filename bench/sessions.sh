#!/usr/bin/env bash
# Session listing, events and search on a generated 2 GB HOME.
#   bash bench/sessions.sh [HOME] [--count N --total-mb M]
# The HOME is generated once (not committed) and reused.
set -euo pipefail
cd "$(dirname "$0")/.."
home=${1:-/tmp/corvantis-bench-home}
shift || true
build=build/release
if [ ! -d "$home/.claude/projects" ]; then
  python3 bench/gen_sessions.py "$home" "$@"
fi
# Read everything once so that all runs see a warm page cache.
cat "$home"/.claude/projects/*/*.jsonl > /dev/null

"$build/bench/sessions_bench" "$home" list
"$build/bench/sessions_bench" "$home" search

port=$((20000 + RANDOM % 20000))
HOME="$home" CORVANTIS_PORT=$port "$build/corvantis" > /dev/null &
server=$!
trap 'kill $server' EXIT
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/api/restore" -X POST && break; sleep 0.1; done
ls -l "$home"/.claude/projects/*/ffffffff-ffff-ffff-ffff-ffffffffffff.jsonl
hyperfine -N --warmup 3 --runs 30 \
  "curl -s -o /dev/null http://127.0.0.1:$port/api/local/ffffffff-ffff-ffff-ffff-ffffffffffff/events" \
  "curl -s -o /dev/null http://127.0.0.1:$port/api/search?q=zqxjvkwpq"

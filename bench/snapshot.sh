#!/usr/bin/env bash
# GET /api/snapshot with 30 and 100 live sessions, outside stand-ins answering
# at once and after 200 ms (bench/snapshot.py). The corpus HOME is made once
# by bench/gen_sessions.py and reused.
#   HOME_DIR=/tmp/corvantis-bench-home bash bench/snapshot.sh
set -euo pipefail
cd "$(dirname "$0")/.."
home=${HOME_DIR:-/tmp/corvantis-bench-home}
build=build/release
[ -d "$home/.claude/projects" ] || python3 bench/gen_sessions.py "$home"
cat "$home"/.claude/projects/*/*.jsonl > /dev/null
python3 bench/snapshot.py "$build" "$home" --sessions 30 --polls 300 --lapse
python3 bench/snapshot.py "$build" "$home" --sessions 100 --polls 300 --lapse --memory-polls 1000
python3 bench/snapshot.py "$build" "$home" --sessions 30 --latency-ms 200 --polls 50
python3 bench/snapshot.py "$build" "$home" --sessions 100 --latency-ms 200 --polls 50

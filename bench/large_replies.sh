#!/usr/bin/env bash
# Concurrent large replies under a memory limit: a board of 1,000 cards of
# 900 zeros each (an 8 MB file), then rounds of 100 concurrent
# GET /api/todos over HTTP/1.1, the server under `prlimit --as=3GiB` (which
# counts thread stacks too). Prints each round's statuses, the time of the
# last reply, the server's peak resident memory and whether it still runs,
# beside the goals (bench/large_replies.py).
#   AS: the address-space limit (default 3GiB, in bytes or with a suffix
#       prlimit takes); ROUNDS (default 3), CLIENTS (default 100)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash
home=$(mktemp -d)
port=$(free_port)
HOME=$home CORVANTIS_PORT=$port prlimit --as="${AS:-3221225472}" build/release/corvantis > "$home/out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 100); do grep -q online "$home/out" 2>/dev/null && break; sleep 0.05; done
python3 bench/large_replies.py "$pid" "$port" "$home" "${ROUNDS:-3}" "${CLIENTS:-100}"

#!/usr/bin/env bash
# Floods of requests for sessions that are not running, one route after
# another, and the server's resident memory before and 3 s after each
# (goal: within 10 MB of before). Each build named runs in turn with a fresh
# HOME, so two builds can be compared in one run:
#   bash bench/unknown_sessions.sh [BIN ...]   (default build/release/corvantis)
#   COUNT=200000 (requests per route)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash
bins=("$@")
[ ${#bins[@]} -gt 0 ] || bins=(build/release/corvantis)
status=0
for bin in "${bins[@]}"; do
  home=$(mktemp -d)
  port=$(free_port)
  HOME=$home CORVANTIS_PORT=$port "$bin" > "$home/out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q online "$home/out" 2>/dev/null && break; sleep 0.05; done
  sleep 1
  echo "== $bin"
  python3 bench/unknown_sessions.py "$pid" "$port" "${COUNT:-200000}" || status=1
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  rm -rf "$home"
done
exit $status

#!/usr/bin/env bash
# What a hostile local process can take from the server: connections at the
# cap that trickle their bodies or hold permission prompts, bodies that
# declare much and send little, large held prompts, floods of connections;
# at CORVANTIS_MAX_CONNECTIONS=300 and at the default cap, each figure beside
# its goal (bench/hostile.py). About five minutes.
#   bench/hostile.sh [PHASES]   (e.g. 1a,2A; default all)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash
ulimit -n "$(ulimit -Hn)"
for cap in 300 0; do
  home=$(mktemp -d)
  port=$(free_port)
  if [ "$cap" = 0 ]; then
    echo "== default cap"
    start_server "$home" "$port"
  else
    echo "== CORVANTIS_MAX_CONNECTIONS=$cap"
    export CORVANTIS_MAX_CONNECTIONS=$cap
    start_server "$home" "$port"
    unset CORVANTIS_MAX_CONNECTIONS
  fi
  pid=$server_pid
  trap 'kill $pid 2>/dev/null; rm -rf "$home"' EXIT
  python3 bench/hostile.py "$pid" "$port" "$home/out" "$cap" "${1:-1a,1b,2A,2B,8a,8b}"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$home"
  trap - EXIT
done

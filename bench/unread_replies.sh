#!/usr/bin/env bash
# Replies that are never read: thousands of h2c connections with window 0
# asking a large shared reply (the saved board, the page's script), the
# server under `prlimit --as=3GiB`; this build beside older ones, each figure
# beside its goal (bench/unread_replies.py).
#   BIN: this build (default build/release/corvantis)
#   OTHERS: builds to run beside it, space-separated (optional)
#   BOARD_CONNECTIONS (default 2000), APP_CONNECTIONS (default 9000)
#   HOLD_S: how long the attack holds (default 12)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash
ulimit -n "$(ulimit -Hn)"
tmp=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; rm -rf "$tmp"' EXIT
run() {  # name, executable, phase, connections
  local home=$tmp/$1-$3 port
  port=$(free_port)
  mkdir -p "$home"
  HOME=$home CORVANTIS_PORT=$port prlimit --as=$((3 << 30)) "$2" > "$home/out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q online "$home/out" 2>/dev/null && break; sleep 0.05; done
  python3 bench/unread_replies.py "$1" "$pid" "$port" "$home/out" "$3" "$4" "${HOLD_S:-12}"
  kill $pid 2>/dev/null
  wait $pid 2>/dev/null || true
  pid=
}
builds=("this=${BIN:-build/release/corvantis}")
for other in ${OTHERS:-}; do builds+=("$(basename "$(dirname "$(dirname "$(dirname "$other")")")")=$other"); done
for phase in board app; do
  n=${BOARD_CONNECTIONS:-2000}
  [ "$phase" = app ] && n=${APP_CONNECTIONS:-9000}
  for b in "${builds[@]}"; do run "${b%%=*}" "${b#*=}" "$phase" "$n"; done
done

#!/usr/bin/env bash
# Calendar feeds of any size: a 175 MB feed (25 M short lines, with and
# without a declared length) beside a small one, then a realistic 16 MB feed
# of 30,000 events; the server's peak resident memory, each calendar
# request's time and whether the other feed still answers
# (bench/calendar_feed.py). Goal: peak RSS under 200 MB on the large feed.
#   BUILD=<build folder> to measure another build (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash
build=${BUILD:-build/release}
home=$(mktemp -d)
port=$(free_port)
feed_port=$(free_port)
mkdir -p "$home/.corvantis"
CORVANTIS_CALENDAR_CACHE_MS=0 CORVANTIS_CALENDAR_FETCH_MS=120000 HOME=$home CORVANTIS_PORT=$port \
  "$build/corvantis" > "$home/out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 200); do grep -q online "$home/out" 2>/dev/null && break; sleep 0.05; done
python3 bench/calendar_feed.py "$pid" "$port" "$feed_port" "$home/.corvantis/state.json"

#!/usr/bin/env bash
# Resident memory of the server at idle, right after a burst of large JSON
# bodies (parsed, then refused by the handler), and a moment later, when the
# allocator has been trimmed. Also the cost of the durable file writes.
# First the idle figure for 1, 2, 4 and 8 cores (one io thread per core).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash
for cpus in 0 0-1 0-3 0-7; do
  idle_home=$(mktemp -d)
  start_server "$idle_home" "$(free_port)" "$cpus"
  idle=$server_pid
  sleep 2
  printf 'idle RSS on %s core(s): %s (threads: %s)\n' "$(taskset -c "$cpus" nproc)" \
    "$(awk '/VmRSS/ {print $2, $3}' /proc/$idle/status)" "$(awk '/Threads/ {print $2}' /proc/$idle/status)"
  kill $idle
  wait $idle 2>/dev/null || true
  rm -rf "$idle_home"
done

home=$(mktemp -d)
port=$(free_port)
start_server "$home" "$port"
pid=$server_pid
trap 'kill $pid 2>/dev/null; rm -rf "$home"' EXIT
rss() { awk '/VmRSS/ {print $2, $3}' /proc/$pid/status; }
echo "idle RSS: $(rss)"
# About 1.9 MB of small numbers: some 30 MB once parsed. The page-state
# route refuses it (the file would pass 1 MiB) after parsing it whole.
python3 -c 'import sys; sys.stdout.write("{\"ws\":\"personal\",\"values\":{\"k\":[" + ",".join(["1"]*950000) + "]}}")' > "$home/body"
for round in 1 2 3; do
  for _ in $(seq 40); do
    curl -s -o /dev/null -X PUT -H 'Content-Type: application/json' --data-binary "@$home/body" \
      "http://127.0.0.1:$port/api/ui" &
  done
  wait $(jobs -p | grep -v "^$pid\$") 2>/dev/null || true
  echo "round $round: RSS right after 40 concurrent bodies: $(rss)"
done
sleep 1
echo "RSS 1 s later: $(rss)"
if [ -x build/release/bench/files_bench ]; then
  build/release/bench/files_bench --benchmark_min_time=1 2>/dev/null | grep -E '^BM_'
fi

#!/usr/bin/env bash
# Server CPU per HTTP/2 request (from /proc) and throughput of GET
# /api/local/approvals, this build beside older builds and nginx h2c
# (bench/nginx.conf, the same reply), each server pinned to the same cores,
# rounds alternated in one run (bench/h2_cpu.py prints each figure beside
# its goal).
#   BIN: this build (default build/release/corvantis)
#   BASE: the build whose CPU per request is the yardstick (required)
#   OTHERS: more builds to run beside them, space-separated (optional)
#   CPUS: the servers' cores (default 0,1); LOAD_CPUS: h2load's (default 2-7)
#   ROUNDS: rounds (default 8); H2_REQUESTS: per h2load run (default 400000)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash
bin=${BIN:-build/release/corvantis}
base=${BASE:?the yardstick build}
cpus=${CPUS:-0,1}
load_cpus=${LOAD_CPUS:-2-7}
nginx=$(command -v nginx || echo /usr/sbin/nginx)
tmp=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$tmp"' EXIT
path=/api/local/approvals
args=()
start() {  # name, executable
  local home=$tmp/$1 port
  port=$(free_port)
  mkdir -p "$home"
  HOME=$home CORVANTIS_PORT=$port taskset -c "$cpus" "$2" > "$home/out" 2>&1 &
  pids+=($!)
  args+=("$1=$!:http://127.0.0.1:$port$path")
  for _ in $(seq 100); do grep -q online "$home/out" 2>/dev/null && break; sleep 0.05; done
}
start this "$bin"
start base "$base"
i=0
for other in ${OTHERS:-}; do
  i=$((i + 1))
  start "other$i" "$other"
  echo "other$i: $other"
done
echo "base: $base"
nginx_port=$(free_port)
mkdir -p "$tmp/nginx/tmp"
sed -e "s/@HTTP_PORT@/$(free_port)/" -e "s/@H2_PORT@/$nginx_port/" bench/nginx.conf > "$tmp/nginx/nginx.conf"
taskset -c "$cpus" "$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
pids+=($!)
args+=("nginx=$!:http://127.0.0.1:$nginx_port$path")
for _ in $(seq 100); do curl -s -o /dev/null --http2-prior-knowledge "http://127.0.0.1:$nginx_port$path" && break; sleep 0.05; done
sleep 1
python3 bench/h2_cpu.py "${ROUNDS:-8}" "${H2_REQUESTS:-400000}" "$load_cpus" "${args[@]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

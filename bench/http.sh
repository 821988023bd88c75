#!/usr/bin/env bash
# Requests per second and latency of a small GET over HTTP/1.1 keep-alive
# (wrk) and HTTP/2 (h2load), and the resident memory of the idle server.
# CPUS: the cores the server may use (default 0,1); the load runs on others.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release/corvantis
cpus=${CPUS:-0,1}
load_cpus=${LOAD_CPUS:-2-7}
home=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME=$home CORVANTIS_PORT=$port taskset -c "$cpus" "$bin" > "$home/out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 100); do grep -q online "$home/out" 2>/dev/null && break; sleep 0.05; done
sleep 1
echo "idle RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
path=/api/dev/version
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$path")
[ "$code" = 200 ] || path=/not-a-route   # before the version route exists: the router's 404
echo "route: GET $path"
taskset -c "$load_cpus" wrk -t4 -c64 -d10s "http://127.0.0.1:$port$path" | grep -E 'Requests/sec|Latency|requests in'
taskset -c "$load_cpus" h2load -n 400000 -c 64 -m 10 -t 4 "http://127.0.0.1:$port$path" | grep -E 'finished in|requests:|time for request' | head -4
echo "RSS after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"

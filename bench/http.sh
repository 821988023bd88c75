#!/usr/bin/env bash
# Requests per second of a small GET, the server side by side with nginx
# (bench/nginx.conf, the same reply) on the same cores, in one run: HTTP/1.1
# keep-alive with wrk, HTTP/2 without TLS with h2load. Also the resident
# memory of the idle server.
#   CPUS: the cores both servers may use (default 0,1)
#   LOAD_CPUS: the cores the load runs on (default 2-7)
#   DURATION: seconds of each wrk run (default 10); H2_REQUESTS: per h2load run
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release/corvantis
cpus=${CPUS:-0,1}
load_cpus=${LOAD_CPUS:-2-7}
duration=${DURATION:-10}
h2_requests=${H2_REQUESTS:-1000000}
nginx=$(command -v nginx || echo /usr/sbin/nginx)
tmp=$(mktemp -d)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port)
nginx_port=$(free_port)
nginx_h2_port=$(free_port)

mkdir -p "$tmp/home" "$tmp/nginx/tmp"
HOME=$tmp/home CORVANTIS_PORT=$port taskset -c "$cpus" "$bin" > "$tmp/out" 2>&1 &
pid=$!
sed -e "s/@HTTP_PORT@/$nginx_port/" -e "s/@H2_PORT@/$nginx_h2_port/" bench/nginx.conf > "$tmp/nginx/nginx.conf"
taskset -c "$cpus" "$nginx" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
nginx_pid=$!
trap 'kill $pid $nginx_pid 2>/dev/null; wait $nginx_pid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do grep -q online "$tmp/out" 2>/dev/null && break; sleep 0.05; done
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.05; done
sleep 1
echo "idle RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status) (threads: $(awk '/Threads/ {print $2}' /proc/$pid/status))"

path=/api/local/approvals
ours=$(curl -s -w ' %{http_code} %{content_type}' "http://127.0.0.1:$port$path")
theirs=$(curl -s -w ' %{http_code} %{content_type}' "http://127.0.0.1:$nginx_port$path")
echo "route: GET $path -> server: $ours, nginx: $theirs"
[ "$ours" = "$theirs" ] || echo "warning: the two replies differ; the comparison is not like for like"

wrk_rps() {
  taskset -c "$load_cpus" wrk -t4 -c64 -d"${duration}s" "$1" | tee -a "$tmp/wrk.log" | awk '/Requests\/sec/ {print $2}'
}
h2_rps() {
  taskset -c "$load_cpus" h2load -n "$h2_requests" -c 64 -m 10 -t 4 "$1" | tee -a "$tmp/h2load.log" |
    awk '/^finished in/ {print $4}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

h1_ours=$(wrk_rps "http://127.0.0.1:$port$path")
h1_nginx=$(wrk_rps "http://127.0.0.1:$nginx_port$path")
h2_ours=$(h2_rps "http://127.0.0.1:$port$path")
h2_nginx=$(h2_rps "http://127.0.0.1:$nginx_h2_port$path")
grep -E 'Latency|requests in' "$tmp/wrk.log" | sed 's/^/  wrk: /'
grep -E 'finished in|requests:' "$tmp/h2load.log" | sed 's/^/  h2load: /'

printf '%-10s %12s %12s %8s\n' protocol server nginx ratio
printf '%-10s %12s %12s %8s\n' HTTP/1.1 "$h1_ours" "$h1_nginx" "$(ratio "$h1_ours" "$h1_nginx")"
printf '%-10s %12s %12s %8s\n' HTTP/2 "$h2_ours" "$h2_nginx" "$(ratio "$h2_ours" "$h2_nginx")"
echo "server RSS after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"

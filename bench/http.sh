#!/usr/bin/env bash
# Requests per second of a small GET, the server side by side with nginx
# (bench/nginx.conf, the same reply) on the same cores, in one run: HTTP/1.1
# keep-alive with wrk, HTTP/2 without TLS with h2load. Also the resident
# memory of the idle server.
#   CPUS: the cores both servers may use (default 0,1)
#   LOAD_CPUS: the cores the load runs on (default 2-7)
#   DURATION: seconds of each wrk run (default 10); H2_REQUESTS: per h2load run
#   CONNECTIONS: the HTTP/1.1 connection counts (default "64 256")
#   REPEAT: runs of each comparison, the order alternated (default 5);
#   H2_REPEAT: the same for HTTP/2 (default REPEAT; 0 skips it)
#   BIN: the server's executable (default build/release/corvantis)
# Prints every run and the min / median of the ratio server / nginx.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BIN:-build/release/corvantis}
cpus=${CPUS:-0,1}
load_cpus=${LOAD_CPUS:-2-7}
duration=${DURATION:-10}
h2_requests=${H2_REQUESTS:-1000000}
connections=${CONNECTIONS:-64 256}
repeat=${REPEAT:-5}
h2_repeat=${H2_REPEAT:-$repeat}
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
  taskset -c "$load_cpus" wrk -t4 -c"$2" -d"${duration}s" "$1" | tee -a "$tmp/wrk.log" | awk '/Requests\/sec/ {print $2}'
}
h2_rps() {
  taskset -c "$load_cpus" h2load -n "$h2_requests" -c 64 -m 10 -t 4 "$1" | tee -a "$tmp/h2load.log" |
    awk '/^finished in/ {print $4}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
# min and median of the ratios given one a line
summary() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2); printf "min %.2f median %.2f (%d runs)", v[1], m, NR }'; }

# Each run measures both, the order alternating from one run to the next, so
# that neither always meets the machine warmer or busier than the other.
compare() {  # label, measure function, our URL, nginx URL, extra argument
  local label=$1 fn=$2 ours_url=$3 nginx_url=$4 arg=${5:-}
  : > "$tmp/ratios"
  for i in $(seq "$repeat"); do
    if [ $((i % 2)) -eq 1 ]; then
      a=$("$fn" "$ours_url" "$arg"); b=$("$fn" "$nginx_url" "$arg"); first=server
    else
      b=$("$fn" "$nginx_url" "$arg"); a=$("$fn" "$ours_url" "$arg"); first=nginx
    fi
    r=$(ratio "$a" "$b")
    echo "$r" >> "$tmp/ratios"
    printf '  %-22s run %d (%s first): server %10s  nginx %10s  ratio %s\n' "$label" "$i" "$first" "$a" "$b" "$r"
  done
  printf '%-24s ratio server/nginx: %s\n' "$label" "$(summary < "$tmp/ratios")" >> "$tmp/summary"
}

: > "$tmp/summary"
for c in $connections; do
  compare "HTTP/1.1, $c connections" wrk_rps "http://127.0.0.1:$port$path" "http://127.0.0.1:$nginx_port$path" "$c"
done
[ "$h2_repeat" -gt 0 ] && repeat=$h2_repeat compare "HTTP/2 (h2c)" h2_rps "http://127.0.0.1:$port$path" \
  "http://127.0.0.1:$nginx_h2_port$path"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
cat "$tmp/summary"
echo "server RSS after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"

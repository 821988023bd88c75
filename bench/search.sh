#!/usr/bin/env bash
# Transcript search through the server against `rg -c -i -F` over the same
# files, with the same cores and the same number of threads, in one run:
# a needle that is in no file (every byte is scanned) and one that is in
# many (the server stops at 25 hits; rg still reads everything). Prints the
# ratio of the mean times and the peak resident memory of both.
#   HOME_DIR: the generated HOME (bench/gen_sessions.py; made once, reused)
#   CPUS: the cores both may use (default 0-7)
set -euo pipefail
cd "$(dirname "$0")/.."
home=${HOME_DIR:-/tmp/corvantis-bench-home}
bin=build/release/corvantis
cpus=${CPUS:-0-7}
runs=${RUNS:-10}
miss=${MISS:-zqxjvkwpq}
hit=${HIT:-merge branch commit}
[ -d "$home/.claude/projects" ] || python3 bench/gen_sessions.py "$home"
projects=$home/.claude/projects
threads=$(taskset -c "$cpus" nproc)
tmp=$(mktemp -d)
# Read everything once so that every run sees a warm page cache.
cat "$projects"/*/*.jsonl > /dev/null
echo "transcripts: $(ls "$projects"/*/*.jsonl | wc -l), $(du -sh --apparent-size "$projects" | cut -f1); cores $cpus ($threads threads)"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
HOME=$home CORVANTIS_PORT=$port taskset -c "$cpus" "$bin" > /dev/null &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/api/local/approvals" && break; sleep 0.05; done
sleep 1
echo "server RSS before: $(awk '/VmRSS/ {print $2, $3}' /proc/$server/status)"

url() { python3 -c 'import sys, urllib.parse; print("http://127.0.0.1:%s/api/search?q=%s" % (sys.argv[1], urllib.parse.quote(sys.argv[2])))' "$port" "$1"; }
mean() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$1" "$2"; }

for case in miss hit; do
  needle=${!case}
  hyperfine -N -i --warmup 2 --runs "$runs" --export-json "$tmp/$case.json" \
    "curl -s -o $tmp/$case.out $(url "$needle")" \
    "taskset -c $cpus rg -c -i -F -j $threads --no-ignore --hidden '$needle' $projects" > "$tmp/$case.log"
  ours=$(mean "$tmp/$case.json" 0)
  theirs=$(mean "$tmp/$case.json" 1)
  hits=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$tmp/$case.out")
  files=$(taskset -c "$cpus" rg -l -i -F -j "$threads" --no-ignore --hidden "$needle" "$projects" | wc -l || true)
  rg_peak=$(/usr/bin/time -f %M taskset -c "$cpus" rg -c -i -F -j "$threads" --no-ignore --hidden "$needle" "$projects" 2>&1 >/dev/null | tail -1 || true)
  awk -v c="$case" -v n="\"$needle\"" -v a="$ours" -v b="$theirs" -v h="$hits" -v f="$files" -v p="$rg_peak" 'BEGIN {
    printf "%-5s %-22s server %7.1f ms (%s hits)  rg %7.1f ms (%s files)  ratio %.2f  rg peak RSS %s kB\n",
      c, n, a * 1000, h, b * 1000, f, a / b, p }'
done
echo "server RSS after the searches: $(awk '/VmHWM/ {print $2, $3}' /proc/$server/status) peak, $(awk '/VmRSS/ {print $2, $3}' /proc/$server/status) now"

#!/usr/bin/env bash
# Transcript search through the server against ripgrep over the same files,
# with the same cores and the same number of threads: a needle that is in
# no file (every byte is scanned; against `rg -c -i -F`) and one that is in
# many (the server stops at 25 hits; against `rg -l -i -F`, which stops
# reading a file at its first match). ROUNDS rounds (default 7) per needle,
# the order of the two alternated, each side the mean of 5 runs; prints each
# round's ratio, their min / median, and the peak resident memory of both.
#   HOME_DIR: the generated HOME (bench/gen_sessions.py; made once, reused;
#             SIZES=pareto for the extreme corpus)
#   CPUS: the cores both may use (default 0-7)
set -euo pipefail
cd "$(dirname "$0")/.."
home=${HOME_DIR:-/tmp/corvantis-bench-home}
bin=build/release/corvantis
cpus=${CPUS:-0-7}
rounds=${ROUNDS:-7}
miss=${MISS:-zqxjvkwpq}
hit=${HIT:-merge branch commit}
[ -d "$home/.claude/projects" ] || python3 bench/gen_sessions.py "$home" --sizes "${SIZES:-lognormal}"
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
mean() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"; }
timed() {
  hyperfine -N -i --warmup 1 --runs 5 --export-json "$tmp/t.json" "$1" > /dev/null
  mean "$tmp/t.json"
}

for case in miss hit; do
  needle=${!case}
  if [ "$case" = hit ]; then mode=-l; else mode=-c; fi
  ours="curl -s -o $tmp/$case.out $(url "$needle")"
  theirs="taskset -c $cpus rg $mode -i -F -j $threads --no-ignore --hidden '$needle' $projects"
  : > "$tmp/ratios"
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) = 1 ]; then a=$(timed "$ours"); b=$(timed "$theirs"); else b=$(timed "$theirs"); a=$(timed "$ours"); fi
    awk -v a="$a" -v b="$b" 'BEGIN { print a / b }' >> "$tmp/ratios"
    awk -v c="$case" -v r="$round" -v a="$a" -v b="$b" -v m="$mode" 'BEGIN {
      printf "%-4s round %d: server %7.1f ms, rg %s %7.1f ms, ratio %.2f\n", c, r, a * 1000, m, b * 1000, a / b }'
  done
  hits=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$tmp/$case.out")
  files=$(taskset -c "$cpus" rg -l -i -F -j "$threads" --no-ignore --hidden "$needle" "$projects" | wc -l || true)
  rg_peak=$(/usr/bin/time -f %M taskset -c "$cpus" rg $mode -i -F -j "$threads" --no-ignore --hidden "$needle" "$projects" 2>&1 >/dev/null | tail -1 || true)
  sort -g "$tmp/ratios" | awk -v c="$case" -v n="\"$needle\"" -v h="$hits" -v f="$files" -v p="$rg_peak" -v m="$mode" '
    { v[NR] = $1 } END { med = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
    printf "%-4s %-22s server / rg %s: min %.2f, median %.2f over %d rounds (%s hits, %s files hold it; rg peak RSS %s kB)\n",
      c, n, m, v[1], med, NR, h, f, p }'
done
echo "server RSS after the searches: $(awk '/VmHWM/ {print $2, $3}' /proc/$server/status) peak, $(awk '/VmRSS/ {print $2, $3}' /proc/$server/status) now"

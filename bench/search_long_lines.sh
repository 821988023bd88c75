#!/usr/bin/env bash
# Transcript search over very long lines (a pasted image or file makes a
# line of many MB): for a transcript whose one N MB line ends with
# "bigneedle", the time of a hit (q=bigneedle) against a miss (a needle in
# no file) on the same file, and the parse of that line alone
# (build/release/bench/history_bench); goal: hit <= 2 x miss + parse. Then a
# 52-line transcript with a 32 MB base64 line near its start and the hit in
# a short line. The server's resident memory before and 1 s after each
# size; goal: within 30 MB of before.
#   SIZES: the line sizes in MB (default "8 16 32 64 200"); RUNS (default 11)
#   BUILD=<build folder> to measure another build (default build/release);
#   its own history_bench gives its parse.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash
sizes=${SIZES:-8 16 32 64 200}
runs=${RUNS:-11}
build=${BUILD:-build/release}
home=$(mktemp -d)
port=$(free_port)
mkdir -p "$home/.claude/projects/-b"
file=$home/.claude/projects/-b/long.jsonl
HOME=$home CORVANTIS_PORT=$port "$build/corvantis" > "$home/out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q online "$home/out" 2>/dev/null && break; sleep 0.05; done
trap 'kill $pid 2>/dev/null; rm -rf "$home"' EXIT
parse_ms=$("$build/bench/history_bench" --benchmark_filter='BM_ParseLongLine/' --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_ParseLongLine/ { split($1, a, ":"); gsub(/[^0-9]/, "", a[2]); printf "%s=%s ", a[2], $3 }')
rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
# The median seconds of RUNS searches for a miss ($1) and for a hit ($2)
# (after one of each to warm up), each on its own as a person makes them:
# after the memory the last one held was given back (the server does so
# 200 ms after a search that held a long line). On a virtual machine, the
# first touch of memory given back a moment ago now and then costs several
# times its usual price, for a miss as for a hit, in a rhythm of its own:
# each round takes the two in an order drawn at random (with a fixed seed),
# the medians are compared, and the slowest of each is printed beside them.
timed() {
  python3 - "$port" "$1" "$2" "$runs" <<'PY'
import random, statistics, sys, time, urllib.parse, urllib.request
port, miss_q, hit_q, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def search(q):
    url = "http://127.0.0.1:%s/api/search?q=%s" % (port, urllib.parse.quote(q))
    s = time.monotonic()
    body = urllib.request.urlopen(url, timeout=900).read()
    return time.monotonic() - s, body.count(b'"session_id"')
search(miss_q)
search(hit_q)
miss, hit = [], []
order = random.Random(7)
for _ in range(runs):
    for q in order.sample([miss_q, hit_q], 2):
        time.sleep(0.5)
        t, found = search(q)
        if q == hit_q:
            hit.append(t)
            n = found
        else:
            miss.append(t)
print("%.3f %.3f %.3f %.3f %d" % (statistics.median(miss), statistics.median(hit), max(miss), max(hit), n))
PY
}
# write_long MB: the transcript with one MB-sized line ending with the needle.
write_long() {
  python3 - "$file" "$1" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
unit = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0123456789+/"
image = (unit * (mb * 1024 * 1024 // len(unit) + 1))[: mb * 1024 * 1024]
with open(path, "w") as f:
    f.write('{"type":"user","cwd":"/w","timestamp":"2026-01-01T00:00:00Z","message":{"content":"hello there"}}\n')
    f.write('{"type":"assistant","timestamp":"2026-01-01T00:00:01Z","message":{"content":"ok"}}\n')
    f.write('{"type":"user","cwd":"/w","timestamp":"2026-01-01T00:00:02Z","message":{"content":"' + image + ' bigneedle"}}\n')
    f.write('{"type":"assistant","timestamp":"2026-01-01T00:00:03Z","message":{"content":"done"}}\n')
PY
}
# The 52-line transcript: a 32 MB base64 line third, the hit in line 40.
write_mixed() {
  python3 - "$file" <<'PY'
import sys
unit = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0123456789+/"
image = (unit * (32 * 1024 * 1024 // len(unit) + 1))[: 32 * 1024 * 1024]
with open(sys.argv[1], "w") as f:
    for i in range(52):
        ts = "2026-01-01T00:%02d:00Z" % i
        if i == 2:
            f.write('{"type":"user","cwd":"/w","timestamp":"' + ts + '","message":{"content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"' + image + '"}}]}}\n')
        elif i == 39:
            f.write('{"type":"assistant","timestamp":"' + ts + '","message":{"content":"the bigneedle is here"}}\n')
        else:
            f.write('{"type":"%s","cwd":"/w","timestamp":"%s","message":{"content":"line %d"}}\n' % ("user" if i % 2 == 0 else "assistant", ts, i))
PY
}
echo "server RSS at start: $(( $(rss) / 1024 )) MB; parse of the line alone (ms by MB): $parse_ms"
report() {  # label hit miss parse_ms hits slowest_miss slowest_hit
  awk -v l="$1" -v h="$2" -v m="$3" -v p="$4" -v n="$5" -v sm="$6" -v sh="$7" 'BEGIN {
    goal = 2 * m + p / 1000
    printf "%-28s hit %7.3f s (%s hit)  miss %7.3f s  parse %7.3f s  hit/miss %5.2f  goal hit <= 2 x miss + parse = %.3f s: %s  (slowest: miss %.3f, hit %.3f)\n",
      l, h, n, m, p / 1000, h / m, goal, (h <= goal ? "met" : "NOT met"), sm, sh }'
}
for mb in $sizes; do
  write_long "$mb"
  cat "$file" > /dev/null
  before=$(rss)
  read -r miss hit slow_miss slow_hit n < <(timed zqxjvkwpq bigneedle)
  p=$(tr ' ' '\n' <<< "$parse_ms" | awk -F= -v mb="$mb" '$1 == mb { print $2 }')
  report "one ${mb} MB line" "$hit" "$miss" "${p:-0}" "$n" "$slow_miss" "$slow_hit"
  sleep 1
  after=$(rss)
  echo "  RSS before $(( before / 1024 )) MB, 1 s after $(( after / 1024 )) MB (goal: within 30 MB)"
done
write_mixed
cat "$file" > /dev/null
before=$(rss)
read -r miss hit slow_miss slow_hit n < <(timed zqxjvkwpq bigneedle)
report "32 MB base64 line, 52 lines" "$hit" "$miss" 0 "$n" "$slow_miss" "$slow_hit"
sleep 1
echo "  RSS before $(( before / 1024 )) MB, 1 s after $(( $(rss) / 1024 )) MB; peak $(( $(awk '/VmHWM/ {print $2}' /proc/$pid/status) / 1024 )) MB"

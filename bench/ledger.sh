#!/usr/bin/env bash
# The usage ledger's first scan against the read floor, `rg -c -F '"usage"'`
# over the same transcripts, on the same cores with the same number of
# threads and a warm page cache: ROUNDS rounds (default 7), the order of the
# two alternated, each side the mean of 5 runs; prints each round's ratio
# and their min / median. Then the ledger's other figures once (a rescan
# with nothing changed, one after an append, its memory) and the git
# summary of this folder, cold and cached.
#   HOME_DIR=/tmp/corvantis-ledger-home CPUS=0-3 ROUNDS=7 bash bench/ledger.sh
#   SIZES=pareto for the extreme corpus (bench/gen_sessions.py --sizes);
#   BUILD=<build folder> to measure another build (default build/release).
# The corpus (bench/gen_sessions.py, 5,000 transcripts, 2 GB) is made again
# when it is older than 20 hours or of the other kind of sizes; its day
# totals are checked at any age.
set -euo pipefail
cd "$(dirname "$0")/.."
home=${HOME_DIR:-/tmp/corvantis-ledger-home}
sizes=${SIZES:-lognormal}
cpus=${CPUS:-0-3}
rounds=${ROUNDS:-7}
threads=$(taskset -c "$cpus" nproc)
build=${BUILD:-build/release}
fresh=$(python3 -c "
import json, time, sys
try:
    g = json.load(open('$home/ledger-expected.json'))
    ok = time.time() * 1000 - g['generated_ms'] < 20 * 3600 * 1000 and g.get('sizes') == '$sizes'
except Exception: ok = False
print(1 if ok else 0)")
if [ "$fresh" != 1 ]; then
  rm -rf "$home"
  python3 bench/gen_sessions.py "$home" --sizes "$sizes"
fi
rm -rf "$home/.claude/projects/-bench-append"
# Read everything once so that both sides see a warm page cache.
cat "$home"/.claude/projects/*/*.jsonl > /dev/null
echo "corpus: $(du -sh --apparent-size "$home/.claude/projects" | cut -f1), $sizes sizes; cores $cpus, $threads threads"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ours() {
  CORVANTIS_BENCH_HOME=$home CORVANTIS_LEDGER_THREADS=$threads taskset -c "$cpus" "$build/bench/feeders_bench" \
    --benchmark_filter=BM_LedgerFirstScan --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys; b = json.load(sys.stdin)["benchmarks"][0]
if "error_message" in b: sys.exit("ledger: " + b["error_message"])
print(b["real_time"] / 1000)'
}
theirs() {
  hyperfine -N -i --warmup 1 --runs 5 --export-json "$tmp/rg.json" \
    "taskset -c $cpus rg -c -F -j $threads --no-ignore --hidden -g '*.jsonl' '\"usage\"' $home/.claude/projects" > /dev/null
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$tmp/rg.json"
}
: > "$tmp/ratios"
for round in $(seq "$rounds"); do
  if [ $((round % 2)) = 1 ]; then a=$(ours); b=$(theirs); else b=$(theirs); a=$(ours); fi
  awk -v r="$round" -v a="$a" -v b="$b" 'BEGIN { printf "round %d: ledger %.1f ms, rg %.1f ms, ratio %.2f\n", r, a * 1000, b * 1000, a / b }'
  awk -v a="$a" -v b="$b" 'BEGIN { print a / b }' >> "$tmp/ratios"
done
sort -g "$tmp/ratios" | awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
  printf "first scan / rg: min %.2f, median %.2f over %d rounds\n", v[1], m, NR }'

CORVANTIS_BENCH_HOME=$home CORVANTIS_LEDGER_THREADS=$threads CORVANTIS_BENCH_GIT=$PWD taskset -c "$cpus" \
  /usr/bin/time -f "ledger bench process: peak RSS %M KB" "$build/bench/feeders_bench"

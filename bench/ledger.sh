#!/usr/bin/env bash
# The usage ledger against the read floor: the ledger's scans (first,
# unchanged, after an append) and `rg -c -F '"usage"'` over the same
# transcripts, with the same number of threads and a warm page cache; and the
# git summary of this folder, cold and cached.
#   HOME_DIR=/tmp/corvantis-ledger-home THREADS=4 bash bench/ledger.sh
# The corpus (bench/gen_sessions.py, 5,000 transcripts, 2 GB) is made again
# when it is older than 20 hours, so that its timestamps and file times stay
# inside the ledger's 8 days.
set -euo pipefail
cd "$(dirname "$0")/.."
home=${HOME_DIR:-/tmp/corvantis-ledger-home}
threads=${THREADS:-4}
build=build/release
fresh=$(python3 -c "
import json, time, sys
try: g = json.load(open('$home/ledger-expected.json'))['generated_ms']
except Exception: g = 0
print(1 if time.time() * 1000 - g < 20 * 3600 * 1000 else 0)")
if [ "$fresh" != 1 ]; then
  rm -rf "$home"
  python3 bench/gen_sessions.py "$home"
fi
rm -rf "$home/.claude/projects/-bench-append"
# Read everything once so that both sides see a warm page cache.
cat "$home"/.claude/projects/*/*.jsonl > /dev/null
du -sh "$home/.claude/projects"

CORVANTIS_BENCH_HOME=$home CORVANTIS_LEDGER_THREADS=$threads CORVANTIS_BENCH_GIT=$PWD \
  /usr/bin/time -f "ledger bench process: peak RSS %M KB" "$build/bench/feeders_bench"
hyperfine -N -i --warmup 2 --runs 10 \
  "rg -c -F -j $threads --no-ignore --hidden -g '*.jsonl' '\"usage\"' $home/.claude/projects"

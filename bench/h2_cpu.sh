#!/usr/bin/env bash
# Server CPU per HTTP/2 request (from /proc) and throughput of GET
# /api/local/approvals, this build beside older builds and nginx h2c
# (bench/nginx.conf, the same reply), each server pinned to the same cores,
# rounds alternated in one run (bench/h2_cpu.py prints each figure beside
# its goal). Every round starts each server anew: one process's luck (where
# its threads and memory land) moves its figure by several per cent, more
# than the differences this bench is for.
#   BIN: this build (default build/release/corvantis)
#   BASE: the build whose CPU per request is the yardstick (required)
#   OTHERS: more builds to run beside them, space-separated (optional)
#   CPUS: the servers' cores (default 0,1); LOAD_CPUS: h2load's (default 2-7)
#   ROUNDS: rounds (default 12); H2_REQUESTS: per h2load run (default 250000)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${BIN:-build/release/corvantis}
base=${BASE:?the yardstick build}
nginx=$(command -v nginx || echo /usr/sbin/nginx)
args=("this=$bin" "base=$base")
i=0
for other in ${OTHERS:-}; do
  i=$((i + 1))
  args+=("other$i=$other")
  echo "other$i: $other"
done
echo "base: $base"
args+=("nginx=$nginx")
python3 bench/h2_cpu.py "${ROUNDS:-12}" "${H2_REQUESTS:-250000}" "${CPUS:-0,1}" "${LOAD_CPUS:-2-7}" "${args[@]}"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

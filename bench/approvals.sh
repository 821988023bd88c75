#!/usr/bin/env bash
# Held permission prompts: 500 held at once while the list and other routes
# answer, memory per held prompt, and the time from a decision to the hook's
# reply (Deny, and Allow with a real passkey).
# CPUS: the cores the server may use (default 0,1); the client runs on others.
set -euo pipefail
cd "$(dirname "$0")/.."
cpus=${CPUS:-0,1}
load_cpus=${LOAD_CPUS:-2-7}
wrapper=$(mktemp)
trap 'rm -f "$wrapper"' EXIT
printf '#!/bin/sh\nexec taskset -c %s %s\n' "$cpus" "$PWD/build/release/corvantis" > "$wrapper"
chmod +x "$wrapper"
taskset -c "$load_cpus" python3 bench/approvals.py "$wrapper" --wrk "$@"

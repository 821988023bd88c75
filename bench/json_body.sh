#!/usr/bin/env bash
# PUT /api/ui with 1.9 MB of small numbers, refused as over the page-state
# limit: time per body, memory per body, 40 bodies at once (bench/json_body.py).
#   bash bench/json_body.sh [--elements 950000] [--repeat 20] [--at-once 40]
set -euo pipefail
cd "$(dirname "$0")/.."
python3 bench/json_body.py build/release "$@"

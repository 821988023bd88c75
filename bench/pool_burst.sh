#!/usr/bin/env bash
# Bursts of blocking work: twelve Cyrus stand-ins that answer late or never,
# each snapshot timed with a calendar request beside it; then 300 unread
# GET /api/memory and 200 slow uploads, with the server's threads and
# resident memory (bench/pool_burst.py).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 bench/pool_burst.py build/release/corvantis --snapshots 4 --warm 4 --memory 300 --uploads 200

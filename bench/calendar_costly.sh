#!/usr/bin/env bash
# Feeds whose recurring events cost much to expand, a daily meeting last in
# each: 20,000 weekly events begun in 2019 (2.9 MB), 300 yearly events by
# week number with COUNT begun in 1700, and rules past the per-rule bound
# first. Each request's time, whether the daily meeting is listed and the
# reply's errors, per build, side by side (bench/calendar_costly.py). Goal:
# the daily meeting on every request, or an error naming the feed, under
# any load.
#   BUILDS="<folder> …" to compare builds (default build/release);
#   REQUESTS (default 7) requests per feed; LOAD (default 0) busy processes.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 bench/calendar_costly.py "${REQUESTS:-7}" "${LOAD:-0}" ${BUILDS:-build/release}

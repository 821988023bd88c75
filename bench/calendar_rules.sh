#!/usr/bin/env bash
# A feed whose recurring event never matches (30 February under MINUTELY and
# HOURLY; an ordinal weekday under SECONDLY; a fourth position in a monthly
# set of two; the 21st from the end as a month's first Friday) beside three
# other events:
# GET /api/calendar's time and meetings, per build, side by side
# (bench/calendar_rules.py). Goal: an answer in under 1 s with the three
# other events.
#   BUILDS="<folder> …" to compare builds (default build/release); a build
#   that has not answered in LIMIT seconds (default 20) is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 bench/calendar_rules.py "${LIMIT:-20}" ${BUILDS:-build/release}

#!/usr/bin/env bash
# Every input a hostile local process was found to use, one script after
# another against the release build, then each figure beside its goal in one
# summary: connections and bodies at the cap (hostile.sh), HTTP/2 header
# memory, unread replies, parallel uploads and held header blocks
# (hostile_h2.sh), concurrent large replies under a memory limit
# (large_replies.sh), search over very long transcript lines
# (search_long_lines.sh) and calendar feeds of any size (calendar_feed.sh).
# About fifteen minutes. The full output of each is kept in $OUT (default a
# temporary folder, named at the end).
set -uo pipefail
cd "$(dirname "$0")/.."
out=${OUT:-$(mktemp -d)}
mkdir -p "$out"
for b in hostile hostile_h2 large_replies search_long_lines calendar_feed; do
  echo "== bench/$b.sh"
  bash "bench/$b.sh" > "$out/$b.log" 2>&1
  echo "   exit $?, $(wc -l < "$out/$b.log") lines"
done
echo
echo "== summary (each figure beside its goal)"
for b in hostile hostile_h2 large_replies search_long_lines calendar_feed; do
  echo "-- $b"
  grep -iE 'goal|alive' "$out/$b.log" | sed 's/^/   /'
done
echo
echo "full output: $out"

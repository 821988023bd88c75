#!/usr/bin/env bash
# Bodies that hold the body budget (slow, unfinished, sent before the
# window is known, prompts that never finish) against an older release and
# this one side by side, each figure beside its goal (bench/hostile_budget.py).
# About fifteen minutes.
#   OLD=/path/to/old/corvantis bash bench/hostile_budget.sh [input ...]
set -euo pipefail
cd "$(dirname "$0")/.."
old=${OLD:-/work/rel-fa94c28/build/release/corvantis}
python3 bench/hostile_budget.py "$old" build/release/corvantis "$@"

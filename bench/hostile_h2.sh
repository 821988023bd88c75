#!/usr/bin/env bash
# What hostile HTTP/2 clients cost the server: header blocks that name one
# large field many times, replies never read, parallel uploads past the body
# budget (against the same over HTTP/1.1), and a header block held open;
# each figure beside its goal (bench/hostile_h2.py). Needs nghttp
# (nghttp2-client) and a release build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash
home=$(mktemp -d)
port=$(free_port)
read_ms=${CORVANTIS_HTTP_READ_MS:-10000}
start_server "$home" "$port"
pid=$server_pid
trap 'kill $pid 2>/dev/null; rm -rf "$home"' EXIT
python3 bench/hostile_h2.py "$pid" "$port" "$read_ms" "$home"

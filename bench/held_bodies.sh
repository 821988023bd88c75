#!/usr/bin/env bash
# What clients that hold things cost the server: 200 HTTP/1.1 connections
# and 18 HTTP/2 connections x 100 streams each holding an unfinished body of
# about 2 MB, then 20,000 idle connections; resident memory and the p99 of
# small requests meanwhile (bench/held_bodies.py).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash
home=$(mktemp -d)
port=$(free_port)
start_server "$home" "$port"
pid=$server_pid
trap 'kill $pid 2>/dev/null; rm -rf "$home"' EXIT
python3 bench/held_bodies.py "$pid" "$port" "$home/out"

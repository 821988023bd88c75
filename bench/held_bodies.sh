#!/usr/bin/env bash
# What clients that hold things cost the server: 200 HTTP/1.1 connections
# and 18 HTTP/2 connections x 100 streams each holding an unfinished body of
# about 2 MB, then 20,000 idle connections; resident memory and the p99 of
# small requests meanwhile (bench/held_bodies.py).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release/corvantis
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
home=$(mktemp -d)
port=$(free_port)
HOME=$home CORVANTIS_PORT=$port "$bin" > "$home/out" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$home"' EXIT
for _ in $(seq 100); do grep -q online "$home/out" 2>/dev/null && break; sleep 0.05; done
python3 bench/held_bodies.py "$pid" "$port" "$home/out"

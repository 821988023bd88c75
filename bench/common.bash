# Shared by the bench scripts (sourced, not run): a free loopback port, and
# a server started on one with a fresh HOME.

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_server HOME PORT [CPUS]: starts build/release/corvantis in the
# background, pinned to CPUS when given, and waits until it is online; its
# pid in $server_pid, its output in HOME/out.
start_server() {
  local home=$1 port=$2 cpus=${3:-}
  if [ -n "$cpus" ]; then
    HOME=$home CORVANTIS_PORT=$port taskset -c "$cpus" build/release/corvantis > "$home/out" 2>&1 &
  else
    HOME=$home CORVANTIS_PORT=$port build/release/corvantis > "$home/out" 2>&1 &
  fi
  server_pid=$!
  for _ in $(seq 100); do grep -q online "$home/out" 2>/dev/null && break; sleep 0.05; done
}

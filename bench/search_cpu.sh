#!/usr/bin/env bash
# The CPU a transcript search with hits costs the server (it stops at 25),
# side by side with other builds of the server and with `rg -l -i -F` over
# the same files, at several corpus sizes. Each round measures every side
# once, in an order that turns from round to round; a side's figure for a
# round is the mean over RUNS searches of the server's user + system time
# (from /proc) or of rg's (its rusage). Prints each size's medians over the
# rounds and their ratios to this build's.
#   SIZES: corpus sizes in MB (default "512 2048 4096"; bench/gen_sessions.py,
#          made once under CORPORA and reused)
#   OTHERS: "label=path/to/corvantis ..." builds to set beside this one
#   ROUNDS (default 12), RUNS (default 3), HIT (default "merge branch commit"),
#   CPUS: the cores every side may use (default 0-7)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.bash
sizes=${SIZES:-512 2048 4096}
corpora=${CORPORA:-/tmp/corvantis-search-corpora}
cpus=${CPUS:-0-7}
threads=$(taskset -c "$cpus" nproc)
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT
sides=("this=build/release/corvantis" ${OTHERS:-})
for mb in $sizes; do
  corpus=$corpora/corpus-$mb
  [ -d "$corpus/.claude/projects" ] || python3 bench/gen_sessions.py "$corpus" --total-mb "$mb" > /dev/null
  projects=$corpus/.claude/projects
  cat "$projects"/*/*.jsonl > /dev/null
  # One server per build, each in a HOME of its own that reaches the one
  # corpus through a link.
  servers=()
  for side in "${sides[@]}"; do
    label=${side%%=*} bin=${side#*=}
    home=$work/$label-$mb
    mkdir -p "$home/.claude"
    ln -s "$projects" "$home/.claude/projects"
    port=$(free_port)
    HOME=$home CORVANTIS_PORT=$port taskset -c "$cpus" "$bin" > "$home/out" 2>&1 &
    pids+=($!)
    servers+=("$label=$!=$port")
    for _ in $(seq 100); do grep -q online "$home/out" 2>/dev/null && break; sleep 0.05; done
  done
  python3 - "$mb" "$projects" "$cpus" "$threads" "${ROUNDS:-12}" "${RUNS:-3}" "${HIT:-merge branch commit}" \
    "${servers[@]}" <<'PY'
import os, resource, statistics, subprocess, sys, urllib.parse, urllib.request
mb, projects, cpus, threads, rounds, runs, needle = sys.argv[1:8]
rounds, runs = int(rounds), int(runs)
servers = [s.split("=") for s in sys.argv[8:]]
tick = os.sysconf("SC_CLK_TCK")

def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick

def server_side(pid, port):
    url = "http://127.0.0.1:%s/api/search?q=%s" % (port, urllib.parse.quote(needle))
    def run():
        body = urllib.request.urlopen(url, timeout=600).read()
        return body.count(b'"session_id"')
    def measure():
        before = cpu_of(pid)
        for _ in range(runs):
            hits = run()
        return (cpu_of(pid) - before) / runs, hits
    run()
    return measure

def rg_side():
    cmd = ["taskset", "-c", cpus, "rg", "-l", "-i", "-F", "-j", threads, "--no-ignore", "--hidden", needle, projects]
    def measure():
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        for _ in range(runs):
            out = subprocess.run(cmd, stdout=subprocess.PIPE, check=False).stdout
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        return (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) / runs, out.count(b"\n")
    measure()
    return measure

sides = [(label, server_side(pid, port)) for label, pid, port in servers] + [("rg -l", rg_side())]
cpu = {label: [] for label, _ in sides}
found = {}
for r in range(rounds):
    turn = sides[r % len(sides):] + sides[:r % len(sides)]
    for label, measure in turn:
        t, n = measure()
        cpu[label].append(t)
        found[label] = n
med = {label: statistics.median(v) for label, v in cpu.items()}
ours = med["this"]
print("%s MB, %d rounds of %d searches for %r:" % (mb, rounds, runs, needle))
for label, _ in sides:
    print("  %-8s median CPU %7.1f ms per search (min %7.1f, max %7.1f; %s hits/files)  this / it: %.2f" % (
        label, med[label] * 1000, min(cpu[label]) * 1000, max(cpu[label]) * 1000, found[label], ours / med[label]))
PY
  for s in "${servers[@]}"; do kill "$(cut -d= -f2 <<< "$s")" 2>/dev/null || true; done
done

#!/usr/bin/env python3
"""Builds a benchmark HOME for the session listing, events and search.

    gen_sessions.py HOME [--count 5000] [--total-mb 2048] [--live 30]

Writes HOME/.claude/projects/<50 folders>/<id>.jsonl: `count` transcripts of
about total-mb in all, made of user, assistant, tool and bookkeeping lines
of varied sizes, plus one transcript of 3.5 MiB (id ffff...-events) for the
events route. The live sessions are started by the benchmark itself.
"""
import json
import os
import random
import sys
import uuid

WORDS = ("the build test deploy cluster parser config token cache session agent review merge branch "
         "commit query index table schema render layout button request reply error retry timeout "
         "server client socket stream buffer queue worker thread memory disk network file folder").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def lines_for(rng, sid, cwd):
    ts = "2026-03-%02dT%02d:%02d:00Z" % (rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59))
    yield {"type": "summary", "summary": sentence(rng, 6)} if rng.random() < 0.2 else {"type": "system", "sessionId": sid}
    while True:
        kind = rng.random()
        if kind < 0.3:
            yield {"type": "user", "cwd": cwd, "sessionId": sid, "timestamp": ts, "uuid": str(uuid.UUID(int=rng.getrandbits(128))),
                   "message": {"role": "user", "content": sentence(rng, rng.randint(5, 60))}}
        elif kind < 0.6:
            yield {"type": "assistant", "cwd": cwd, "timestamp": ts, "message": {"role": "assistant", "content": [
                {"type": "text", "text": sentence(rng, rng.randint(20, 200))},
                {"type": "tool_use", "id": "tu" + str(rng.getrandbits(32)), "name": "Bash",
                 "input": {"command": "rg " + rng.choice(WORDS), "description": sentence(rng, 5)}}]}}
        elif kind < 0.9:
            yield {"type": "user", "cwd": cwd, "timestamp": ts, "message": {"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": "tu", "content": sentence(rng, rng.randint(50, 1500))}]}}
        else:
            yield {"type": "api-request", "querySource": "repl_main_thread",
                   "params": {"model": "claude-opus", "output_config": {"effort": "high"}}}


POOL = []


def write_transcript(path, rng, sid, cwd, size):
    # Lines come from a pool made once (serialising every line is too slow
    # for 2 GB); the first lines carry the session's own id and folder.
    if not POOL:
        gen = lines_for(random.Random(11), "pool", "/work/pool")
        POOL.extend(json.dumps(next(gen), separators=(",", ":")) + "\n" for _ in range(4000))
    head = "".join(json.dumps(l, separators=(",", ":")) + "\n" for l, _ in zip(lines_for(rng, sid, cwd), range(3)))
    parts = [head]
    written = len(head)
    while written < size:
        text = POOL[rng.randrange(len(POOL))]
        parts.append(text)
        written += len(text)
    with open(path, "w") as f:
        f.write("".join(parts))
    return written


def main():
    args = sys.argv[1:]
    home = args[0]
    opts = dict(zip(args[1::2], args[2::2]))
    count = int(opts.get("--count", 5000))
    total = int(opts.get("--total-mb", 2048)) * 1024 * 1024
    rng = random.Random(7)
    projects = os.path.join(home, ".claude", "projects")
    folders = []
    for i in range(50):
        d = os.path.join(projects, "-work-project-%02d" % i)
        os.makedirs(d, exist_ok=True)
        folders.append(d)
    # Sizes follow a long tail: most transcripts are small, a few are large.
    weights = [rng.paretovariate(1.2) for _ in range(count)]
    scale = total / sum(weights)
    done = 0
    for i, w in enumerate(weights):
        sid = str(uuid.UUID(int=rng.getrandbits(128)))
        folder = folders[i % len(folders)]
        done += write_transcript(os.path.join(folder, sid + ".jsonl"), rng, sid, "/work/p%d" % (i % 50),
                                 max(2000, int(w * scale)))
    events = "ffffffff-ffff-ffff-ffff-ffffffffffff"
    done += write_transcript(os.path.join(folders[0], events + ".jsonl"), rng, events, "/work/e", 3670016)
    print("wrote %d transcripts, %.1f MiB" % (count + 1, done / 1048576.0))


if __name__ == "__main__":
    main()

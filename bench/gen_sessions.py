#!/usr/bin/env python3
"""Builds a benchmark HOME for the session listing, events and search, and
for the usage ledger.

    gen_sessions.py HOME [--count 5000] [--total-mb 2048] [--live 30]

Writes HOME/.claude/projects/<50 folders>/<id>.jsonl: `count` transcripts of
about total-mb in all, made of user, assistant, tool and bookkeeping lines
of varied sizes, plus one transcript of 3.5 MiB (id ffff...-events) for the
events route. The live sessions are started by the benchmark itself.

For the ledger the corpus is real: assistant lines carry unique message ids
(some messages span two lines, as multi-block replies do, and a few files
begin with messages copied from another, as resumed sessions do), `usage`
blocks, and timestamps and file times within the 7 days before the run.
What the ledger must find is written to HOME/ledger-expected.json.
"""
import json
import os
import random
import sys
import time
import uuid

WORDS = ("the build test deploy cluster parser config token cache session agent review merge branch "
         "commit query index table schema render layout button request reply error retry timeout "
         "server client socket stream buffer queue worker thread memory disk network file folder").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


NOW = time.time()
ID_MARK = "@@ID@@"
TS_MARK = "@@TS@@"


def stamp(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def usage_for(rng):
    return {"input_tokens": rng.randint(1, 40), "output_tokens": rng.randint(1, 2000),
            "cache_creation_input_tokens": rng.choice([0, rng.randint(100, 20000)]),
            "cache_read_input_tokens": rng.randint(0, 200000), "service_tier": "standard"}


def weighted(u):
    return (u["input_tokens"] + u["output_tokens"] + u["cache_creation_input_tokens"]
            + 0.1 * u["cache_read_input_tokens"])


def lines_for(rng, sid, cwd):
    ts = TS_MARK
    yield {"type": "summary", "summary": sentence(rng, 6)} if rng.random() < 0.2 else {"type": "system", "sessionId": sid}
    while True:
        kind = rng.random()
        if kind < 0.3:
            yield {"type": "user", "cwd": cwd, "sessionId": sid, "timestamp": ts, "uuid": str(uuid.UUID(int=rng.getrandbits(128))),
                   "message": {"role": "user", "content": sentence(rng, rng.randint(5, 60))}}
        elif kind < 0.6:
            yield {"type": "assistant", "cwd": cwd, "timestamp": ts, "requestId": "req_" + ID_MARK,
                   "message": {"id": "msg_" + ID_MARK, "role": "assistant", "model": "claude-opus", "content": [
                       {"type": "text", "text": sentence(rng, rng.randint(20, 200))},
                       {"type": "tool_use", "id": "tu" + str(rng.getrandbits(32)), "name": "Bash",
                        "input": {"command": "rg " + rng.choice(WORDS), "description": sentence(rng, 5)}}],
                       "usage": usage_for(rng)}}
        elif kind < 0.9:
            yield {"type": "user", "cwd": cwd, "timestamp": ts, "message": {"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": "tu", "content": sentence(rng, rng.randint(50, 1500))}]}}
        else:
            yield {"type": "api-request", "querySource": "repl_main_thread",
                   "params": {"model": "claude-opus", "output_config": {"effort": "high"}}}


POOL = []  # (line with marks, weighted tokens or None)


class Ledger:
    """What the usage ledger must count: each message id once."""

    def __init__(self):
        self.seen = set()
        self.total = 0.0
        self.next_id = 0
        self.recent = []  # the last file's assistant lines, for resumed sessions

    def fill(self, text, tokens, rng, start):
        if tokens is None:
            return text.replace(TS_MARK, stamp(start + rng.random() * 3600))
        self.next_id += 1
        mid = "%012x%012x" % (self.next_id, rng.getrandbits(48))
        self.seen.add(mid)
        self.total += tokens
        return text.replace(ID_MARK, mid).replace(TS_MARK, stamp(start + rng.random() * 3600))


def write_transcript(path, rng, sid, cwd, size, ledger):
    # Lines come from a pool made once (serialising every line is too slow
    # for 2 GB); the first lines carry the session's own id and folder. Each
    # transcript spans a few hours within the last 7 days.
    if not POOL:
        gen = lines_for(random.Random(11), "pool", "/work/pool")
        for _ in range(4000):
            line = next(gen)
            tokens = weighted(line["message"]["usage"]) if line.get("type") == "assistant" else None
            POOL.append((json.dumps(line, separators=(",", ":")) + "\n", tokens))
    start = NOW - 7 * 86400 + 3600 + rng.random() * (7 * 86400 - 6 * 3600)
    head = "".join(ledger.fill(json.dumps(l, separators=(",", ":")) + "\n", None, rng, start)
                   for l, _ in zip(lines_for(rng, sid, cwd), range(3)) if l.get("type") != "assistant")
    parts = [head]
    if ledger.recent and rng.random() < 0.02:
        parts.extend(ledger.recent[:3])  # a resumed session repeats earlier messages
    assistant = []
    written = sum(len(p) for p in parts)
    while written < size:
        text, tokens = POOL[rng.randrange(len(POOL))]
        text = ledger.fill(text, tokens, rng, start)
        start += rng.random() * 40
        parts.append(text)
        if tokens is not None:
            assistant.append(text)
            if rng.random() < 0.3:
                parts.append(text)  # a reply of two blocks: one message on two lines
        written += len(text)
    with open(path, "w") as f:
        f.write("".join(parts))
    ledger.recent = assistant
    mtime = min(start + 60, NOW)
    os.utime(path, (mtime, mtime))
    return written


def main():
    args = sys.argv[1:]
    home = args[0]
    opts = dict(zip(args[1::2], args[2::2]))
    count = int(opts.get("--count", 5000))
    total = int(opts.get("--total-mb", 2048)) * 1024 * 1024
    rng = random.Random(7)
    ledger = Ledger()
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
                                 max(2000, int(w * scale)), ledger)
    events = "ffffffff-ffff-ffff-ffff-ffffffffffff"
    done += write_transcript(os.path.join(folders[0], events + ".jsonl"), rng, events, "/work/e", 3670016, ledger)
    with open(os.path.join(home, "ledger-expected.json"), "w") as f:
        json.dump({"generated_ms": int(NOW * 1000), "messages": len(ledger.seen), "weighted_tokens": ledger.total,
                   "files": count + 1, "bytes": done}, f)
    print("wrote %d transcripts, %.1f MiB, %d messages" % (count + 1, done / 1048576.0, len(ledger.seen)))


if __name__ == "__main__":
    main()

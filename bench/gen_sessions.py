#!/usr/bin/env python3
"""Builds a benchmark HOME for the session listing, events and search, and
for the usage ledger.

    gen_sessions.py HOME [--count 5000] [--total-mb 2048] [--sizes lognormal|pareto]

Writes HOME/.claude/projects/<50 folders>/<id>.jsonl: `count` transcripts of
about total-mb in all, made of user, assistant, tool and bookkeeping lines
of varied sizes, plus one transcript of 3.5 MiB (id ffff...-events) for the
events route. The live sessions are started by the benchmarks themselves.

Sizes: `lognormal` (the default) is what users' folders hold: most
transcripts under 1 MB, the largest some tens of MB. `pareto` is the extreme
corpus: a long tail in which one file holds a fifth of the bytes.

For the ledger the corpus is real: assistant lines are written as the agent
writes them (message id, request id, a `usage` block with its cache
details), a reply of several blocks is written as several lines with one id
and one usage, a few files begin with messages copied from another (resumed
sessions), and some user lines carry a sub-task's `usage` that is not the
session's own. Every time lies in the 8 days before the run, file times at
the last line. What the ledger must find is written to
HOME/ledger-expected.json: the totals, the totals per UTC day, and the same
split by hour and by the newest file time holding each message, so that a
later check can tell what has since aged out of the 8 days.
"""
import json
import math
import os
import random
import sys
import time
import uuid

WORDS = ("the build test deploy cluster parser config token cache session agent review merge branch "
         "commit query index table schema render layout button request reply error retry timeout "
         "server client socket stream buffer queue worker thread memory disk network file folder").split()

NOW = time.time()
SPAN = 8 * 86400
ID_MARK = "@@ID@@"
TS_MARK = "@@TS@@"
UUID_MARK = "@@UUID@@"


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def stamp(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def usage_for(rng):
    creation = rng.choice([0, rng.randint(100, 20000)])
    return {"input_tokens": rng.randint(1, 40), "cache_creation_input_tokens": creation,
            "cache_read_input_tokens": rng.randint(0, 200000),
            "cache_creation": {"ephemeral_5m_input_tokens": creation, "ephemeral_1h_input_tokens": 0},
            "output_tokens": rng.randint(1, 2000), "service_tier": "standard"}


def weighted(u):
    return (u["input_tokens"] + u["output_tokens"] + u["cache_creation_input_tokens"]
            + 0.1 * u["cache_read_input_tokens"])


def envelope(sid, cwd):
    return {"parentUuid": UUID_MARK, "isSidechain": False, "userType": "external", "cwd": cwd,
            "sessionId": sid, "version": "2.0.14", "gitBranch": "main"}


def dumps(obj):
    return json.dumps(obj, separators=(",", ":")) + "\n"


def pool_entry(rng, sid, cwd):
    """One conversation step: (lines with marks, weighted tokens of an
    assistant message or None)."""
    kind = rng.random()
    if kind < 0.25:
        line = dict(envelope(sid, cwd), type="user", message={"role": "user", "content": sentence(rng, rng.randint(5, 60))},
                    uuid=UUID_MARK, timestamp=TS_MARK)
        return [dumps(line)], None
    if kind < 0.6:
        usage = usage_for(rng)
        blocks = [{"type": "text", "text": sentence(rng, rng.randint(20, 200))},
                  {"type": "tool_use", "id": "toolu_" + "%022x" % rng.getrandbits(88), "name": "Bash",
                   "input": {"command": "rg " + rng.choice(WORDS), "description": sentence(rng, 5)}}]
        # A reply of two blocks is written as two lines, one block each, with
        # the same message id, request id and usage.
        split = rng.random() < 0.35
        lines = []
        for content in ([blocks[:1], blocks[1:]] if split else [blocks]):
            msg = {"id": "msg_" + ID_MARK, "type": "message", "role": "assistant", "model": "claude-opus-4-1",
                   "content": content, "stop_reason": None, "stop_sequence": None, "usage": usage}
            lines.append(dumps(dict(envelope(sid, cwd), message=msg, requestId="req_" + ID_MARK, type="assistant",
                                    uuid=UUID_MARK, timestamp=TS_MARK)))
        return lines, weighted(usage)
    if kind < 0.92:
        result = {"type": "tool_result", "tool_use_id": "toolu_x", "content": sentence(rng, rng.randint(50, 1500))}
        line = dict(envelope(sid, cwd), type="user", message={"role": "user", "content": [result]}, uuid=UUID_MARK,
                    timestamp=TS_MARK)
        if rng.random() < 0.05:
            # A sub-task's result carries the sub-task's usage, which the
            # sub-task's own transcript counts already.
            line["toolUseResult"] = {"status": "completed", "totalTokens": 1234, "usage": usage_for(rng)}
        return [dumps(line)], None
    line = {"type": "system", "subtype": "api-request", "content": "", "isMeta": False, "timestamp": TS_MARK,
            "uuid": UUID_MARK, "level": "info"}
    return [dumps(line)], None


POOL = []


class Ledger:
    """What the usage ledger must count: each message id once, under the hour
    of its first line; a message counts while the newest file holding it is
    within the ledger's 8 days."""

    def __init__(self):
        self.messages = {}  # id -> [hour, tokens, newest file time]
        self.next_id = 0

    def new_id(self, rng):
        self.next_id += 1
        return "01%010x%012x" % (self.next_id, rng.getrandbits(48))


def fill(text, mid, t, rng):
    text = text.replace(TS_MARK, stamp(t)).replace(UUID_MARK, str(uuid.UUID(int=rng.getrandbits(128))))
    return text.replace(ID_MARK, mid) if mid else text


def write_transcript(path, rng, sid, cwd, size, ledger, copied):
    # Lines come from a pool made once (serialising every line is too slow
    # for 2 GB); the first lines carry the session's own id and folder. A
    # transcript spans up to a day, longer ones longer, ending before now.
    if not POOL:
        prng = random.Random(11)
        for _ in range(4000):
            POOL.append(pool_entry(prng, "pool", "/work/pool"))
    duration = min(86400.0, 600 + size / 1000.0 * rng.uniform(0.5, 3))
    start = NOW - SPAN + 60 + rng.random() * (SPAN - duration - 120)
    head = [dumps({"type": "summary", "summary": sentence(rng, 6), "leafUuid": str(uuid.uuid4())})] \
        if rng.random() < 0.2 else []
    first, _ = pool_entry(rng, sid, cwd)
    while "assistant" in first[0][:400]:
        first, _ = pool_entry(rng, sid, cwd)
    head.append(fill(first[0], None, start, rng))
    parts = head
    mine = []  # (id, hour, tokens) of this file's messages
    if copied:
        parts.extend(copied[0])  # a resumed session repeats earlier messages
        mine.extend(copied[1])
    written = sum(len(p) for p in parts)
    t = start
    own = []
    while written < size:
        lines, tokens = POOL[rng.randrange(len(POOL))]
        t = start + duration * min(1.0, written / size)
        mid = None
        if tokens is not None:
            mid = ledger.new_id(rng)
            mine.append((mid, math.floor(t / 3600) * 3600, tokens))
        texts = [fill(l, mid, t, rng) for l in lines]
        if mid:
            own.append((texts, mine[-1]))
        parts.extend(texts)
        written += sum(len(x) for x in texts)
    with open(path, "w") as f:
        f.write("".join(parts))
    mtime = min(t + 1, NOW)
    os.utime(path, (mtime, mtime))
    for mid, hour, tokens in mine:
        m = ledger.messages.setdefault(mid, [hour, tokens, 0])
        m[2] = max(m[2], int(mtime * 1000))
    take = own[:3]
    return written, ([l for texts, _ in take for l in texts], [m for _, m in take])


def sizes(rng, count, total, kind):
    if kind == "pareto":
        weights = [rng.paretovariate(1.2) for _ in range(count)]
    else:
        # Median about 140 kB at 2 GB over 5,000; 9 in 10 under 1 MB; the
        # largest a few tens of MB.
        weights = [min(rng.lognormvariate(0, 1.5), 400.0) for _ in range(count)]
    scale = total / sum(weights)
    return [max(2000, int(w * scale)) for w in weights]


def main():
    args = sys.argv[1:]
    home = args[0]
    opts = dict(zip(args[1::2], args[2::2]))
    count = int(opts.get("--count", 5000))
    total = int(opts.get("--total-mb", 2048)) * 1024 * 1024
    kind = opts.get("--sizes", "lognormal")
    if kind not in ("lognormal", "pareto"):
        sys.exit("--sizes is lognormal or pareto")
    rng = random.Random(7)
    ledger = Ledger()
    projects = os.path.join(home, ".claude", "projects")
    folders = []
    for i in range(50):
        d = os.path.join(projects, "-work-project-%02d" % i)
        os.makedirs(d, exist_ok=True)
        folders.append(d)
    done = 0
    last = None
    for i, size in enumerate(sizes(rng, count, total, kind)):
        sid = str(uuid.UUID(int=rng.getrandbits(128)))
        folder = folders[i % len(folders)]
        copied = last if last and last[0] and rng.random() < 0.02 else None
        n, last = write_transcript(os.path.join(folder, sid + ".jsonl"), rng, sid, "/work/p%d" % (i % 50), size,
                                   ledger, copied)
        done += n
    events = "ffffffff-ffff-ffff-ffff-ffffffffffff"
    done += write_transcript(os.path.join(folders[0], events + ".jsonl"), rng, events, "/work/e", 3670016, ledger,
                             None)[0]
    days, split = {}, {}
    weighted_total = 0.0
    for hour, tokens, newest in ledger.messages.values():
        day = time.strftime("%Y-%m-%d", time.gmtime(hour))
        days[day] = days.get(day, 0.0) + tokens
        key = (hour * 1000, newest)
        cell = split.setdefault(key, [0, 0.0])
        cell[0] += 1
        cell[1] += tokens
        weighted_total += tokens
    with open(os.path.join(home, "ledger-expected.json"), "w") as f:
        json.dump({"generated_ms": int(NOW * 1000), "sizes": kind, "messages": len(ledger.messages),
                   "weighted_tokens": weighted_total, "files": count + 1, "bytes": done,
                   "days": dict(sorted(days.items())),
                   "by_hour_and_file_time": [[h, m, n, t] for (h, m), (n, t) in sorted(split.items())]}, f)
    print("wrote %d transcripts (%s), %.1f MiB, %d messages" % (count + 1, kind, done / 1048576.0,
                                                                len(ledger.messages)))


if __name__ == "__main__":
    main()

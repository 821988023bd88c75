#!/usr/bin/env python3
"""Held permission prompts under load.

Starts the server with a temporary HOME, holds N prompts at once on raw
HTTP/1.1 connections (as the hook command does), and measures:
  - the latency of GET /api/local/approvals and other routes while they are held,
  - the server's resident memory per held prompt,
  - the time from sending a decision to the hook connection receiving its reply
    (Deny, and Allow with a real P-256 passkey signed by the openssl command).

Plain blocking sockets and one epoll: the client adds as little as it can to
what is measured.

Usage: bench/approvals.py [path/to/corvantis] [--prompts 500] [--decisions 200] [--wrk]
"""
import argparse
import base64
import hashlib
import json
import os
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_s(pid: int) -> float:
    """User and system CPU time the process has used, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Conn:
    """One keep-alive HTTP/1.1 connection."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, method, path, body=None):
        head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
        data = b""
        if body is not None:
            data = json.dumps(body).encode()
            head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
        self.sock.sendall(head.encode() + b"\r\n" + data)

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("closed")
        self.buf += chunk

    def reply(self):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        status = int(lines[0].split()[1])
        length = 0
        for line in lines[1:]:
            k, _, v = line.partition(":")
            if k.strip().lower() == "content-length":
                length = int(v.strip())
        while len(self.buf) < length:
            self._fill()
        body, self.buf = self.buf[:length], self.buf[length:]
        return status, body

    def call(self, method, path, body=None):
        self.send(method, path, body)
        return self.reply()

    def close(self):
        self.sock.close()


PROMPT = {
    "hook_event_name": "PermissionRequest",
    "session_id": "bench",
    "cwd": "/work/project",
    "tool_name": "Bash",
    "tool_input": {"command": "make test", "description": "Run the tests"},
}


class Passkey:
    """A P-256 key kept by the openssl command, signing like an authenticator."""

    def __init__(self, folder):
        self.pem = os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", self.pem], check=True)
        der = subprocess.run(["openssl", "pkey", "-in", self.pem, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        self.spki = b64url(der)
        self.id = b64url(os.urandom(16))

    def sign(self, message: bytes) -> bytes:
        return subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.pem], input=message, check=True,
                              capture_output=True).stdout

    def assertion(self, challenge, origin):
        client_data = json.dumps({"type": "webauthn.get", "challenge": challenge, "origin": origin}).encode()
        auth_data = hashlib.sha256(b"localhost").digest() + b"\x05\x00\x00\x00\x01"
        sig = self.sign(auth_data + hashlib.sha256(client_data).digest())
        return {"id": self.id, "client_data": b64url(client_data), "auth_data": b64url(auth_data),
                "signature": b64url(sig)}

    def registration(self, challenge, origin):
        client_data = json.dumps({"type": "webauthn.create", "challenge": challenge, "origin": origin}).encode()
        return {"id": self.id, "client_data": b64url(client_data), "spki": self.spki, "alg": -7}


def summary(xs):
    xs = sorted(xs)
    return (f"median {statistics.median(xs) * 1000:.3f} ms, p90 {xs[int(len(xs) * 0.9)] * 1000:.3f} ms, "
            f"max {xs[-1] * 1000:.3f} ms (n={len(xs)})")


def hold(port, n):
    conns = []
    for _ in range(n):
        c = Conn(port)
        c.send("POST", "/api/hook/permission?wait=580", PROMPT)
        conns.append(c)
    return conns


def wait_listed(api, n):
    for _ in range(3000):
        _, body = api.call("GET", "/api/local/approvals")
        items = json.loads(body)
        if len(items) == n:
            return items
        time.sleep(0.01)
    raise RuntimeError(f"{len(items)} prompts held, not {n}")


def latencies(api, path, rounds, method="GET", body=None, expect=200):
    out = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        status, _ = api.call(method, path, body)
        out.append(time.perf_counter() - t0)
        assert status == expect, (path, status)
    return out


def decision_times(api, conns, items, passkey, origin, allow):
    """For each prompt: from sending its decision to its hook connection
    having the whole reply."""
    poller = select.epoll()
    by_fd = {c.sock.fileno(): c for c in conns}
    for fd in by_fd:
        poller.register(fd, select.EPOLLIN)
    times = []
    for item in items:
        body = {"allow": False}
        if allow:
            body = {"allow": True, "assertion": passkey.assertion(item["challenge"], origin)}
        t0 = time.perf_counter()
        api.send("POST", f"/api/local/approvals/{item['id']}", body)
        fd, _ = poller.poll()[0]
        hook = by_fd.pop(fd)
        status, reply = hook.reply()
        t1 = time.perf_counter()
        behavior = json.loads(reply)["hookSpecificOutput"]["decision"]["behavior"]
        assert status == 200 and behavior == ("allow" if allow else "deny"), reply
        times.append(t1 - t0)
        poller.unregister(fd)
        conns.remove(hook)
        hook.close()
        st, answer = api.reply()
        assert st == 200, answer
    poller.close()
    return times


def main(args):
    home = tempfile.mkdtemp(prefix="corvantis-bench-")
    port = free_port()
    env = dict(os.environ, HOME=home, CORVANTIS_PORT=str(port))
    server = subprocess.Popen([args.binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    server.stdout.readline()
    origin = f"http://localhost:{port}"
    try:
        api = Conn(port)
        passkey = Passkey(home)
        _, body = api.call("POST", "/api/passkey/challenge")
        status, body = api.call("POST", "/api/passkey", passkey.registration(json.loads(body)["challenge"], origin))
        assert status == 200, body

        # Warm up the allocator and the connection paths, then measure memory.
        warm = hold(port, 50)
        wait_listed(api, 50)
        for c in warm:
            c.close()
        wait_listed(api, 0)
        idle = latencies(api, "/api/local/approvals", args.rounds)
        base_rss = rss_kib(server.pid)

        conns = hold(port, args.prompts)
        items = wait_listed(api, args.prompts)
        held_rss = rss_kib(server.pid)
        print(f"held prompts: {len(items)}")
        print(f"memory: {base_rss} KiB before, {held_rss} KiB with {args.prompts} held: "
              f"{(held_rss - base_rss) * 1024 / args.prompts:.0f} bytes per held prompt "
              f"(connection, coroutine, entry)")
        print(f"GET /api/local/approvals, nothing held: {summary(idle)}")
        print(f"GET /api/local/approvals, {args.prompts} held ({len(json.dumps(items))} bytes): "
              f"{summary(latencies(api, '/api/local/approvals', args.rounds))}")
        print(f"GET /api/passkey, {args.prompts} held: {summary(latencies(api, '/api/passkey', args.rounds))}")
        not_a_prompt = dict(PROMPT, hook_event_name="PreToolUse")
        print(f"POST /api/hook/permission (not a prompt, 204), {args.prompts} held: "
              f"{summary(latencies(api, '/api/hook/permission', args.rounds, 'POST', not_a_prompt, 204))}")
        if args.wrk:
            before = cpu_s(server.pid)
            out = subprocess.run(["wrk", "-t1", "-c1", "-d3s", "--latency",
                                  f"http://127.0.0.1:{port}/api/local/approvals"],
                                 capture_output=True, text=True).stdout
            print(f"wrk, GET /api/local/approvals, {args.prompts} held:")
            print("\n".join("    " + l.strip() for l in out.splitlines() if "%" in l or "Requests/sec" in l))
            done = sum(int(l.split()[0]) for l in out.splitlines() if "requests in" in l)
            if done:
                print(f"    server CPU per request: {(cpu_s(server.pid) - before) / done * 1e6:.0f} us")

        before = cpu_s(server.pid)
        deny = decision_times(api, conns, items[: args.decisions], passkey, origin, allow=False)
        print(f"decision to hook reply, Deny: {summary(deny)}; "
              f"server CPU per decision {(cpu_s(server.pid) - before) / len(deny) * 1e6:.0f} us")
        before = cpu_s(server.pid)
        allow = decision_times(api, conns, items[args.decisions: 2 * args.decisions], passkey, origin, allow=True)
        print(f"decision to hook reply, Allow with passkey check: {summary(allow)}; "
              f"server CPU per decision {(cpu_s(server.pid) - before) / len(allow) * 1e6:.0f} us")
        for c in conns:
            c.close()
        api.close()
    finally:
        server.kill()
        server.wait()
        subprocess.run(["rm", "-rf", home])


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    p.add_argument("binary", nargs="?", default=os.path.join(here, "..", "build", "release", "corvantis"))
    p.add_argument("--prompts", type=int, default=500)
    p.add_argument("--decisions", type=int, default=200)
    p.add_argument("--rounds", type=int, default=500)
    p.add_argument("--wrk", action="store_true", help="also measure the list with wrk (one connection)")
    args = p.parse_args()
    if args.decisions * 2 > args.prompts:
        sys.exit("--decisions may be at most half of --prompts")
    main(args)

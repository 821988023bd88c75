"""What the HTTP benches' clients share: one reply read off a socket, one
request on a fresh connection, a raw HTTP/2 frame and a request's header
block, the sampler that watches the server while a phase runs, a free port,
a stand-in that serves fixed bodies by path, and a server whose settings list
one calendar feed."""
import contextlib
import http.client
import http.server
import json
import multiprocessing
import os
import socket
import struct
import subprocess
import tempfile
import time

from procstat import rss_kb

HOST = "127.0.0.1"


def free_port():
    s = socket.socket()
    s.bind((HOST, 0))
    port = s.getsockname()[1]
    s.close()
    return port


@contextlib.contextmanager
def server_with_calendar(build, url, **env):
    """The server of `build` in a fresh home, its settings listing the feed
    `url`; gives (process, port, home) and kills it on leaving."""
    home = tempfile.mkdtemp()
    os.makedirs(f"{home}/.corvantis")
    port = free_port()
    env = dict(os.environ, HOME=home, CORVANTIS_PORT=str(port), **env)
    out = open(f"{home}/out", "w")
    server = subprocess.Popen([f"{build}/corvantis"], env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        for _ in range(200):
            if "online" in open(f"{home}/out").read():
                break
            time.sleep(0.05)
        c = http.client.HTTPConnection(HOST, port, timeout=30)
        c.request("GET", "/api/state")
        state = json.loads(c.getresponse().read())
        c.close()
        state["calendars"] = [url]
        with open(f"{home}/.corvantis/state.json.tmp", "w") as f:
            json.dump(state, f)
        os.replace(f"{home}/.corvantis/state.json.tmp", f"{home}/.corvantis/state.json")
        yield server, port, home
    finally:
        server.kill()
        server.wait()


def bodies_handler(bodies, content_type="text/calendar"):
    """A request handler that answers GET `path` with `bodies[path]`."""

    class Bodies(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def do_GET(self):
            body = bodies[self.path]
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Bodies


def read_reply(conn):
    """One HTTP/1.1 reply sized by Content-Length: (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("closed")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise OSError("closed")
        rest += chunk
    return int(head.split(b" ")[1]), rest


def request(port, method, path, body=b"", ctype="application/json", timeout=5.0):
    """One request on a fresh connection: (status, body), status 0 on failure."""
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as c:
            head = f"{method} {path} HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n"
            if body:
                head += f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\n"
            c.sendall(head.encode() + b"\r\n" + body)
            return read_reply(c)
    except OSError:
        return 0, b""


def frame(kind, flags, sid, payload=b""):
    """An HTTP/2 frame: its nine-byte head, then the payload."""
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload


# HPACK, enough for a request's header block.
def hpack_int(value, prefix_bits, first):
    top = (1 << prefix_bits) - 1
    if value < top:
        return bytes([first | value])
    out = [first | top]
    value -= top
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def hstr(s):
    b = s.encode() if isinstance(s, str) else s
    return hpack_int(len(b), 7, 0) + b


def lit_indexed_name(index, value):
    # Literal without indexing, name from the static table.
    return hpack_int(index, 4, 0) + hstr(value)


def lit_new(name, value, indexing=False):
    return (b"\x40" if indexing else b"\x00") + hstr(name) + hstr(value)


def request_block(method_index, path, extra=b""):
    # :method (static 2 GET / 3 POST), :scheme http (6), :authority, :path.
    return (
        hpack_int(method_index, 7, 0x80)
        + hpack_int(6, 7, 0x80)
        + lit_indexed_name(1, "127.0.0.1")
        + lit_indexed_name(4, path)
        + extra
    )


def settle_rss(pid, seconds):
    """Resident memory once it stops moving (before a phase, after clients left)."""
    time.sleep(seconds)
    return rss_kb(pid)


class KeptConnection:
    """A probe that asks GET /api/state on one kept-alive connection, opened
    again after a failure."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def __call__(self, i):
        try:
            if self.conn is None:
                self.conn = socket.create_connection((HOST, self.port), timeout=5)
            self.conn.sendall(f"GET /api/state HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode())
            read_reply(self.conn)
            return True
        except OSError:
            self.close()
            return False

    def close(self):
        if self.conn:
            self.conn.close()
        self.conn = None


class Sampler:
    """The server's peak RSS, and the latency of another client's small
    requests, while a phase runs; in a process of its own, so that the
    phase's clients do not delay it. `probe(i)` makes the i-th request and
    says whether it was answered; one starts every `every` seconds."""

    def __init__(self, pid, every, probe):
        self.pid, self.every, self.probe = pid, every, probe
        self.stop = multiprocessing.Event()
        self.results = multiprocessing.Queue()
        self.proc = multiprocessing.Process(target=self._run)
        self.peak, self.lat, self.failed = 0, [], 0

    def start(self):
        self.proc.start()

    def join(self):
        """Stops the sampler and takes its figures."""
        self.stop.set()
        self.peak, self.lat, self.failed = self.results.get()
        self.proc.join()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *a):
        self.join()

    def _run(self):
        i, last = 0, 0.0
        while not self.stop.is_set():
            self.peak = max(self.peak, rss_kb(self.pid))
            now = time.monotonic()
            if now - last >= self.every:
                last = now
                t0 = time.monotonic()
                if self.probe(i):
                    self.lat.append(time.monotonic() - t0)
                else:
                    self.failed += 1
                i += 1
            time.sleep(0.005)
        if hasattr(self.probe, "close"):
            self.probe.close()
        self.results.put((self.peak, self.lat, self.failed))

    def answered(self):
        n = len(self.lat) + self.failed
        return 100.0 * len(self.lat) / n if n else float("nan")

    def p99_ms(self):
        if not self.lat:
            return float("nan")
        s = sorted(self.lat)
        return 1000 * s[min(len(s) - 1, int(len(s) * 0.99))]

#!/usr/bin/env python3
"""Calendar feeds of any size, and what they cost the server.

  calendar_feed.py PID PORT FEED_PORT STATE_JSON

A loopback feed server on FEED_PORT serves:
  /huge-stream.ics  175 MB of 25 M short lines, without a length (read to
                    the close), generated as it is sent;
  /huge-length.ics  the same with its Content-Length declared;
  /real.ics         a realistic feed: 30,000 events, about 16 MB;
  /small.ics        three meetings in the next hours.
Each phase writes the calendars into STATE_JSON (the settings file the
route reads on every request) and asks GET /api/calendar twice. Printed per
phase: each request's time, its feed errors, the meetings found, and the
server's peak resident memory meanwhile (VmRSS, sampled every 5 ms) against
where it started.
"""
import datetime
import http.client
import http.server
import json
import os
import sys
import threading
import time

from procstat import rss_kb

PID, PORT, FEED_PORT, STATE = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
HUGE_LINES = 25_000_000
LINE = b"X:1234\n"  # 7 bytes a line: 175 MB
BLOCK = LINE * 100_000
HEAD = b"BEGIN:VCALENDAR\r\n"
TAIL = b"END:VCALENDAR\r\n"
HUGE_SIZE = len(HEAD) + len(LINE) * HUGE_LINES + len(TAIL)


def ics_time(t):
    return t.strftime("%Y%m%dT%H%M%SZ")


def small_feed():
    now = datetime.datetime.now(datetime.timezone.utc)
    events = "".join(
        f"BEGIN:VEVENT\r\nUID:s{i}\r\nSUMMARY:Small {i}\r\nDTSTART:{ics_time(now + datetime.timedelta(hours=i))}\r\n"
        f"DTEND:{ics_time(now + datetime.timedelta(hours=i, minutes=30))}\r\nEND:VEVENT\r\n"
        for i in range(1, 4))
    return ("BEGIN:VCALENDAR\r\nX-WR-CALNAME:Small\r\n" + events + "END:VCALENDAR\r\n").encode()


def real_feed():
    start = datetime.datetime(2019, 1, 1, tzinfo=datetime.timezone.utc)
    note = "Agenda: " + "review the open items, decide owners and dates; " * 5
    parts = ["BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nX-WR-CALNAME:Real\r\n"]
    for i in range(30_000):
        t = start + datetime.timedelta(hours=2 * i)
        parts.append(
            f"BEGIN:VEVENT\r\nUID:{i:08d}-bench@example.com\r\nDTSTAMP:{ics_time(t)}\r\nDTSTART:{ics_time(t)}\r\n"
            f"DTEND:{ics_time(t + datetime.timedelta(hours=1))}\r\nSUMMARY:Meeting number {i}\r\n"
            f"DESCRIPTION:{note}\r\nLOCATION:https://meet.example.com/room-{i % 97}\r\n"
            "ORGANIZER;CN=Someone:mailto:someone@example.com\r\nSTATUS:CONFIRMED\r\nEND:VEVENT\r\n")
    parts.append("END:VCALENDAR\r\n")
    return "".join(parts).encode()


SMALL = small_feed()
REAL = real_feed()


class Feeds(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        try:
            if self.path.startswith("/huge"):
                self.send_response(200)
                self.send_header("Content-Type", "text/calendar")
                if self.path.startswith("/huge-length"):
                    self.send_header("Content-Length", str(HUGE_SIZE))
                self.end_headers()
                self.wfile.write(HEAD)
                for _ in range(HUGE_LINES // 100_000):
                    self.wfile.write(BLOCK)
                self.wfile.write(TAIL)
                return
            body = REAL if self.path.startswith("/real") else SMALL
            self.send_response(200)
            self.send_header("Content-Type", "text/calendar")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server stopped reading: what the bound is for


def calendars(paths):
    feeds = [f"http://127.0.0.1:{FEED_PORT}{p}" for p in paths]
    tmp = STATE + ".tmp"
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    c.request("GET", "/api/state")
    state = json.loads(c.getresponse().read())  # the whole record, as the file holds it
    c.close()
    state["calendars"] = feeds
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, STATE)


def ask():
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=600)
    t0 = time.monotonic()
    c.request("GET", "/api/calendar")
    r = c.getresponse()
    body = r.read()
    took = time.monotonic() - t0
    c.close()
    return r.status, json.loads(body) if r.status == 200 else body, took


def phase(name, paths):
    calendars(paths)
    before = rss_kb(PID)
    peak = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], rss_kb(PID))
            time.sleep(0.005)

    s = threading.Thread(target=sample)
    s.start()
    rows = []
    for _ in range(2):
        rows.append(ask())
    done.set()
    s.join()
    print(f"{name}:")
    for status, reply, took in rows:
        if status != 200:
            print(f"  {status} in {took:.2f} s: {reply!r}")
            continue
        print(f"  200 in {took:.2f} s, errors {reply['errors']}, {len(reply['meetings'])} meetings shown")
    print(f"  server RSS {before / 1024:.0f} MB before, peak {peak[0] / 1024:.0f} MB, "
          f"{rss_kb(PID) / 1024:.0f} MB after")
    return peak[0], rows


def main():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", FEED_PORT), Feeds)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(f"huge feed {HUGE_SIZE / 1e6:.0f} MB ({HUGE_LINES:,} lines), realistic feed {len(REAL) / 1e6:.1f} MB")
    results = []
    for name, paths in [("175 MB feed without a length, beside a small feed", ["/huge-stream.ics", "/small.ics"]),
                        ("175 MB feed with its length declared, beside a small feed",
                         ["/huge-length.ics", "/small.ics"]),
                        ("realistic 16 MB feed of 30,000 events, beside a small feed", ["/real.ics", "/small.ics"])]:
        results.append(phase(name, paths))
    huge_peak = max(results[0][0], results[1][0])
    others = all(status == 200 and reply["errors"] == ["feed 1: too large"] and len(reply["meetings"]) >= 3
                 for peak, rows in results[:2] for status, reply, took in rows)
    print(f"goal: peak RSS on the 175 MB feed {huge_peak / 1024:.0f} MB (< 200 MB): "
          f"{'met' if huge_peak < 200 * 1024 else 'MISSED'}; "
          f"the other feed answers and the large one reads \"feed 1: too large\": {'yes' if others else 'NO'}")
    srv.shutdown()


if __name__ == "__main__":
    main()

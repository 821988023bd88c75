#!/usr/bin/env python3
"""GET /api/calendar on a feed with a recurring event that never matches.

  calendar_rules.py LIMIT BUILD...

For each rule and each build: a fresh HOME, the server started with the
feed (served from loopback) as its one calendar, one request timed (given
up after LIMIT seconds, the server then stopped), and the server's CPU
time meanwhile.
"""
import datetime
import http.client
import http.server
import json
import os
import socket
import sys
import threading
import time

LIMIT = float(sys.argv[1])
BUILDS = sys.argv[2:]
RULES = ["FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30", "FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30",
         "FREQ=SECONDLY;BYYEARDAY=-366,-366;BYDAY=53WE", "FREQ=MONTHLY;BYMONTHDAY=12;BYMINUTE=7,0;BYSETPOS=4",
         "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=-21;BYDAY=1FR"]


from clients import bodies_handler, free_port, server_with_calendar  # noqa: E402


def ics_time(t):
    return t.strftime("%Y%m%dT%H%M%SZ")


def feed(rule):
    now = datetime.datetime.now(datetime.timezone.utc)
    events = ("BEGIN:VEVENT\r\nUID:never\r\nSUMMARY:Never\r\nDTSTART:20240101T000000Z\r\nRRULE:" + rule +
              "\r\nEND:VEVENT\r\n")
    for i in range(1, 4):
        events += (f"BEGIN:VEVENT\r\nUID:o{i}\r\nSUMMARY:Other {i}\r\n"
                   f"DTSTART:{ics_time(now + datetime.timedelta(hours=i))}\r\nEND:VEVENT\r\n")
    return ("BEGIN:VCALENDAR\r\nX-WR-CALNAME:Work\r\n" + events + "END:VCALENDAR\r\n").encode()


BODY = {}


Feeds = bodies_handler(BODY)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(build, path, feed_port):
    url = f"http://127.0.0.1:{feed_port}{path}"
    with server_with_calendar(build, url, CORVANTIS_CALENDAR_CACHE_MS="0") as (server, port, _):
        cpu0 = cpu_seconds(server.pid)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
        t0 = time.monotonic()
        try:
            c.request("GET", "/api/calendar")
            reply = json.loads(c.getresponse().read())
            took = time.monotonic() - t0
            titles = [m["title"] for m in reply["meetings"]]
            return f"{took * 1000:8.0f} ms, cpu {cpu_seconds(server.pid) - cpu0:6.2f} s, meetings {titles}"
        except (socket.timeout, TimeoutError):
            return f"no answer in {LIMIT:.0f} s, cpu {cpu_seconds(server.pid) - cpu0:6.2f} s (stopped)"


def main():
    feed_port = free_port()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", feed_port), Feeds)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    for n, rule in enumerate(RULES):
        BODY[f"/r{n}.ics"] = feed(rule)
        print(rule)
        for build in BUILDS:
            print(f"  {build:32} {run(build, f'/r{n}.ics', feed_port)}")
    srv.shutdown()


if __name__ == "__main__":
    main()

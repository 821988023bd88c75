#!/usr/bin/env python3
"""GET /api/calendar on feeds whose recurring events cost much to expand,
with a daily meeting last in the file.

  calendar_costly.py REQUESTS LOAD BUILD...

Feeds: 20,000 weekly events (MO, WE) begun in 2019; 300 yearly events by
week number with COUNT begun in 1700; a few rules past the per-rule bound
first. For each feed and build: a fresh HOME, the server started with the
feed (served from loopback) as its one calendar and the reply cache off,
REQUESTS requests in turn, each with its time, whether the daily meeting is
listed and the reply's errors. LOAD busy processes run meanwhile.
"""
import datetime
import http.client
import http.server
import json
import subprocess
import sys
import threading
import time

REQUESTS = int(sys.argv[1])
LOAD = int(sys.argv[2])
BUILDS = sys.argv[3:]


from clients import bodies_handler, free_port, server_with_calendar  # noqa: E402


def ics(t):
    return f"{t.year:04}" + t.strftime("%m%dT%H%M%SZ")


NOW = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def event(uid, summary, start, rule, length=datetime.timedelta(minutes=30)):
    return (f"BEGIN:VEVENT\r\nUID:{uid}\r\nSUMMARY:{summary}\r\nDTSTART:{ics(start)}\r\n"
            f"DTEND:{ics(start + length)}\r\nRRULE:{rule}\r\nEND:VEVENT\r\n")


def daily():
    # Begun years ago at the time of day ten minutes before now: its
    # instance of today is under way, so it is the first meeting listed.
    start = (NOW - datetime.timedelta(minutes=10)).replace(year=2019)
    return event("daily", "Daily meeting", start, "FREQ=DAILY", datetime.timedelta(hours=1))


def calendar(events):
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-WR-CALNAME:Work\r\n" + "".join(events) + "END:VCALENDAR\r\n").encode()


def weekly():
    later = (NOW + datetime.timedelta(hours=3)).replace(year=2019, month=1, day=7)
    return calendar([event(f"w{i}@example.com", f"Weekly {i}", later + datetime.timedelta(days=i % 28),
                           "FREQ=WEEKLY;BYDAY=MO,WE") for i in range(20000)] + [daily()])


def yearly():
    start = datetime.datetime(1700, 5, 10, 9, 0, tzinfo=datetime.timezone.utc)
    return calendar([event(f"y{i}@example.com", f"Yearly {i}", start, "FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO;COUNT=400")
                     for i in range(300)] + [daily()])


def costly_first():
    # Past the bound: a second's grid of over 4,096 phases a day, with COUNT
    # from year 1 and from 1700.
    rules = [(1, "FREQ=SECONDLY;INTERVAL=4999;COUNT=2000000000"),
             (1700, "FREQ=SECONDLY;INTERVAL=4099;BYMINUTE=0,30;COUNT=2000000000")]
    return calendar([event(f"c{i}@example.com", f"Costly {i}", datetime.datetime(year, 1, 1, tzinfo=datetime.timezone.utc), r)
                     for i, (year, r) in enumerate(rules)] + [daily()])


FEEDS = {"/weekly.ics": weekly(), "/yearly.ics": yearly(), "/costly-first.ics": costly_first()}


Feeds = bodies_handler(FEEDS)


def run(build, url):
    with server_with_calendar(build, url, CORVANTIS_CALENDAR_CACHE_MS="0",
                              CORVANTIS_CALENDAR_FETCH_MS="120000") as (server, port, home):
        for n in range(REQUESTS):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
            t0 = time.monotonic()
            c.request("GET", "/api/calendar")
            reply = json.loads(c.getresponse().read())
            took = time.monotonic() - t0
            listed = any(m["title"] == "Daily meeting" for m in reply["meetings"])
            print(f"    {n + 1}: {took * 1000:7.0f} ms  daily meeting {'listed' if listed else 'MISSING'}"
                  f"  errors {reply['errors']}", flush=True)
        logged = [line.strip() for line in open(f"{home}/out") if "calendar:" in line]
        print(f"    log: {logged}")


def main():
    feed_port = free_port()
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", feed_port), Feeds)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(LOAD)]
    try:
        for path, body in FEEDS.items():
            print(f"{path} ({len(body) / 1e6:.1f} MB), {LOAD} busy processes")
            for build in BUILDS:
                print(f"  {build}")
                run(build, f"http://127.0.0.1:{feed_port}{path}")
    finally:
        for p in busy:
            p.kill()
            p.wait()
        srv.shutdown()


if __name__ == "__main__":
    main()

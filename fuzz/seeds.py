#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from the texts the
tests use (requests, transcript lines, feeds, replies). Inputs that split
their bytes with fuzz::Input (fuzz/fuzz.hpp) are laid out for it: texts end
with a backslash and a blank, numbers are taken from the end."""
import base64, hashlib, json, os, struct, sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def s(text):  # one ConsumeRandomLengthString field
    if isinstance(text, str):
        text = text.encode()
    return text.replace(b"\\", b"\\\\") + b"\\ "


SID = "6f1c2a4e-0000-4000-8000-000000000001"
records = {
    "state": {"workspaces": [], "repos": ["acme/api"], "linearKey": "lin_api_x", "calendarUrls": []},
    "supabase": {"url": "https://x.supabase.co", "anonKey": "eyJh", "serviceKey": "eyJs"},
    "usage": {"source": "api", "token": "t", "fetched": 1765500000000},
    "decide": {"allow": True, "assertion": {"id": "k", "client_data": "e30", "auth_data": "AA", "signature": "MEU"}},
    "positional": ["alpha", 3, True],
    "duplicate": '{"name":"a","name":"b"}',
    "deep": "[" * 600 + "]" * 600,
    "unicode": '{"text":"caf\\u00e9 \\ud83d\\ude00","n":-12.5e3}',
}
for k, v in records.items():
    put("json_read", k, v if isinstance(v, str) else json.dumps(v))

for k, v in {"empty": "", "std": "aGVsbG8gd29ybGQ=", "url": "aGVsbG8_d29ybGQ-", "pad2": "YQ==", "bad": "YQ=a"}.items():
    put("base64", k, v)

for k, v in {"search": "q=hello+world&limit=5", "pct": "q=%zz", "utf8": "name=caf%C3%A9&x=1&x=2", "bare": "a&b=&=c"}.items():
    put("query", k, v)

# router: method index (end), flags (end), target, then body.
def routed(method, flags, target, body, extra=b""):
    return s(target) + extra + body.encode() + bytes([flags, method])
put("router", "get", routed(0, 0, "/api/state", ""))
put("router", "typed", routed(2, 32, "/api/local/abc%20d/send?x=1", '{"name":"n","count":2}'))
put("router", "param", routed(0, 0, "/api/local/%FF%00", ""))
put("router", "upload", routed(2, 0, "/api/upload?name=a.png", "PNG" * 10))
put("router", "origin", routed(3, 2, "/api/state", "{}", s("http://evil.example")))

h1 = {
    "get": "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:7777\r\n\r\n",
    "post": 'POST /api/local/x/send HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{"name":"abc"}\n',
    "chunked": 'PUT /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2;ext=1\r\n{}\r\n0\r\nX-Trailer: 1\r\n\r\n',
    "absolute": "GET http://127.0.0.1:7777/api/search?q=%zz HTTP/1.1\r\nHost: 127.0.0.1:7777\r\n\r\nGET /api/state HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "upgrade": "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n",
}
for k, v in h1.items():
    put("http_h1", k, v)


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack(headers):  # literal without indexing, new names, no Huffman
    out = b""
    for n, v in headers:
        out += b"\x00" + bytes([len(n)]) + n.encode() + bytes([len(v)]) + v.encode()
    return out


settings = frame(4, 0, 0, b"")
get = frame(1, 5, 1, hpack([(":method", "GET"), (":path", "/api/state"), (":scheme", "http"), (":authority", "127.0.0.1:7777")]))
post = frame(1, 4, 3, hpack([(":method", "POST"), (":path", "/api/local/a/send"), (":scheme", "http"),
                             (":authority", "localhost"), ("content-type", "application/json")])) + frame(0, 1, 3, b'{"name":"x"}')
put("http_h2", "get", settings + get)
put("http_h2", "post", settings + post)
put("http_h2", "window", settings + frame(8, 0, 0, struct.pack(">I", 1000)) + get + frame(3, 0, 1, struct.pack(">I", 8)))

hook = {"session_id": SID, "hook_event_name": "PermissionRequest", "tool_name": "Bash", "cwd": "/work",
        "tool_input": {"command": "ls"}}
put("hook", "bash", s("30") + json.dumps(hook).encode())
put("hook", "ask", s("+5") + json.dumps(dict(hook, tool_name="AskUserQuestion")).encode())

# passkeys: client data, authenticator data, signature, stored key; flags and port from the end.
cd = json.dumps({"type": "webauthn.get", "challenge": base64.urlsafe_b64encode(bytes(32)).decode().rstrip("="),
                 "origin": "http://localhost:7777", "crossOrigin": False})
tail = struct.pack("<H", 7777)
put("passkeys", "signed", s(cd) + s(b"\x05\x00\x00\x00\x07") + s(b"") + bytes(tail) + bytes([1 | 2 | 4]))
put("passkeys", "unsigned", s(cd) + s(hashlib.sha256(b"localhost").digest() + b"\x05\x00\x00\x00\x07") + s(b"\x30\x06\x02\x01\x01\x02\x01\x01") + b"\x30\x13" + bytes(tail) + bytes([0]))
put("passkeys", "raw", s("e30") + s("AA") + s("MEUCIQ") + bytes(tail) + bytes([16]))

lines = [
    {"type": "user", "sessionId": SID, "cwd": "/work", "timestamp": "2025-12-12T10:00:00Z",
     "message": {"role": "user", "content": "fix the login page"}},
    {"type": "assistant", "timestamp": "2025-12-12T10:00:05Z",
     "message": {"model": "claude-opus-4", "role": "assistant", "content": [
         {"type": "thinking", "thinking": "hm", "signature": "abc"},
         {"type": "tool_use", "name": "Bash", "input": {"command": "ls"}},
         {"type": "text", "text": "Done."}], "usage": {"input_tokens": 10, "output_tokens": 3}}},
    {"type": "queue-operation", "operation": "enqueue", "content": "and the tests"},
    {"type": "summary", "summary": "Login page fix"},
    {"type": "user", "isMeta": True, "message": {"content": [{"type": "text", "text": "meta"}]}},
]
put("transcript", "session", s("login") + "\n".join(json.dumps(l) for l in lines).encode() + b"\n" + bytes([6]))
put("transcript", "cut", s("") + b'rt of a line"}\n' + json.dumps(lines[0]).encode() + bytes([1]))

entry = {"pid": 4242, "sessionId": SID, "cwd": "/work", "startedAt": 1765500000000, "procStart": "123",
         "name": "alpha", "status": "waiting", "statusUpdatedAt": 1765500001000, "kind": "interactive"}
spawned = {"alpha": {"at": 1765499990000, "sid": SID, "pid": 4242}}
put("registry", "entry", s(json.dumps(spawned)) + json.dumps(entry).encode())
put("registry", "tasks", s("{}") + json.dumps([{"agent": "alpha", "updated": "2025-12-12T10:00:00Z"}]).encode())
# Once an overflow of the nanosecond clock (kept as a regression seed).
put("registry", "far", s("{}") + json.dumps([{"agent": "alpha", "updated": "4050-12-12T10:00:00Z"}]).encode())

mcp = [
    {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-03-26"}},
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
    {"jsonrpc": "2.0", "id": "x", "method": "tools/call", "params": {"name": "send_message", "arguments": {"to": "a", "text": "hi"}}},
    {"jsonrpc": "2.0", "id": 3, "method": "ping"},
]
put("mcp", "session", "\r\n".join(json.dumps(m) for m in mcp) + "\n{bad\n")

ev = ("BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:Stand-up\\, daily\r\nDTSTART;TZID=Europe/Berlin:20251201T093000\r\n"
      "DTEND;TZID=Europe/Berlin:20251201T094500\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR\r\nEXDATE;TZID=Europe/Berlin:20251212T093000\r\n"
      "DESCRIPTION:Join https://meet.example.com/abc-defg\r\nEND:VEVENT\r\n")
allday = "BEGIN:VEVENT\r\nUID:2\r\nSUMMARY:Off\r\nDTSTART;VALUE=DATE:20251212\r\nDTEND;VALUE=DATE:20251213\r\nEND:VEVENT\r\n"
win = ("BEGIN:VEVENT\r\nUID:3\r\nSUMMARY:Review\r\nDTSTART;TZID=\"Pacific Standard Time\":20251212T080000\r\n"
       "DURATION:PT30M\r\nLOCATION:https://zoom.example/j/1\r\nEND:VEVENT\r\n")
put("calendar", "weekly", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-WR-TIMEZONE:Europe/Berlin\r\n" + ev + allday + "END:VCALENDAR\r\n")
put("calendar", "windows", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + win + " folded\r\nEND:VCALENDAR\r\n")

def reply(status, url, body):
    return s(url) + json.dumps(body).encode() + struct.pack("<H", status - 100)
put("replies", "teams", reply(200, "http://127.0.0.1:1", {"data": {"teams": {"nodes": [{"key": "ENG"}, {"key": "o-k"}]}, "organization": {"urlKey": "acme"}}}))
put("replies", "issue", reply(200, "", {"data": {"issue": {"identifier": "ENG-42", "title": "Fix", "url": "https://linear.app/acme/issue/ENG-42",
    "state": {"name": "In Progress", "color": "#f00"}, "assignee": {"name": "Ann"}, "priority": 2, "estimate": 3.5,
    "labels": {"nodes": [{"name": "bug", "color": "#0f0"}]}, "description": "x" * 300}}}))
put("replies", "activity", reply(200, "", {"createdAt": "2025-12-12T10:00:00Z", "content": {"__typename": "AgentActivityResponseContent", "body": "ok"}}))
put("replies", "usage", reply(200, "", {"limits": [{"kind": "session", "percent": 41, "resets_at": "2025-12-12T10:00:00Z"}], "extra_usage": None}))
put("replies", "error", reply(404, "http://127.0.0.1:9/status", {"error": {"message": "nope"}}))
put("replies", "cyrus", reply(200, "http://127.0.0.1:3456", {"status": "idle", "cyrus_cli_version": "0.2.1"}))

bridge = [
    {"ev": "status", "state": "qr", "qr": "2@abc,def"},
    {"ev": "status", "state": "open", "me": "4915112345678@s.whatsapp.net"},
    {"ev": "sent", "req": 1, "id": "W1"},
    {"ev": "error", "req": 2, "error": "not delivered"},
    {"ev": "status", "state": "close", "error": "logged out"},
    {"questions": [{"question": "Which one?", "options": [{"label": "A"}, {"label": "B"}], "multiSelect": False}]},
    {"name": "alpha", "id": SID},
    {"from": "alpha", "ppid": 4242, "text": "done", "mode": "update"},
]
put("whatsapp", "bridge", "\n".join(json.dumps(b) for b in bridge) + "\n+2\n")

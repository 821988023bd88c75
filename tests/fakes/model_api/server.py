#!/usr/bin/env python3
# A loopback stand-in for the agent CLI's model API, and a proxy that
# refuses everything, for the end-to-end suite that drives the real CLI.
#
#   server.py DIR
#
# Writes DIR/port (the API) and DIR/proxy-port, then serves until killed.
# Requests are logged as JSON lines to DIR/requests.jsonl; anything that
# reaches the proxy is logged to DIR/proxy.jsonl and refused.
# Replies to the CLI's main turns (requests that carry tools) are taken in
# order from DIR/replies.jsonl, one JSON object a line, written by the test:
#   {"text": "..."}                       a text reply, stop reason end_turn
#   {"tool": "Bash", "input": {...}}      one tool call, stop reason tool_use
#   {"tools": [{"tool":..,"input":..},..]} several tool calls in one reply
# When no reply is left the answer is the text "Done.". Side queries
# (requests without tools, such as titles) get a short text, or a JSON
# object when they ask for one through output_config.format.
import json, os, sys, threading, time, uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = sys.argv[1]
lock = threading.Lock()
used = 0


def log(name, record):
    record["at"] = int(time.time() * 1000)
    with lock:
        with open(os.path.join(DIR, name), "a") as f:
            f.write(json.dumps(record) + "\n")


def next_reply():
    global used
    with lock:
        try:
            with open(os.path.join(DIR, "replies.jsonl")) as f:
                lines = [l for l in f.read().splitlines() if l.strip()]
        except FileNotFoundError:
            lines = []
        if used < len(lines):
            used += 1
            return json.loads(lines[used - 1])
    return {"text": "Done."}


def sample(schema):
    kind = schema.get("type") if isinstance(schema, dict) else None
    if kind == "object":
        props = schema.get("properties", {})
        return {k: sample(v) for k, v in props.items()}
    if kind == "array":
        return []
    if kind in ("number", "integer"):
        return 0
    if kind == "boolean":
        return False
    return "Test session"


def side_reply(body):
    fmt = (body.get("output_config") or {}).get("format") or {}
    schema = fmt.get("schema") or fmt.get("json_schema")
    if schema:
        return {"text": json.dumps(sample(schema))}
    return {"text": "Test session"}


def blocks(reply):
    if "text" in reply:
        return [{"type": "text", "text": reply["text"]}], "end_turn"
    calls = reply.get("tools") or [{"tool": reply["tool"], "input": reply.get("input", {})}]
    out = [{"type": "tool_use", "id": "toolu_" + uuid.uuid4().hex[:24], "name": c["tool"], "input": c.get("input", {})}
           for c in calls]
    return out, "tool_use"


class Api(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def body(self):
        n = int(self.headers.get("content-length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return {}

    def send(self, status, payload, ctype="application/json"):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("content-type", ctype)
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        log("requests.jsonl", {"method": "GET", "path": self.path})
        self.send(200, {})

    def do_POST(self):
        body = self.body()
        path = self.path.split("?")[0]
        log("requests.jsonl", {"method": "POST", "path": self.path, "body": body})
        if path == "/v1/messages/count_tokens":
            return self.send(200, {"input_tokens": 12})
        if path != "/v1/messages":
            return self.send(200, {})
        reply = next_reply() if body.get("tools") else side_reply(body)
        content, stop = blocks(reply)
        model = body.get("model", "stand-in")
        mid = "msg_" + uuid.uuid4().hex[:24]
        usage = {"input_tokens": 12, "output_tokens": 5, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}
        if not body.get("stream"):
            return self.send(200, {"id": mid, "type": "message", "role": "assistant", "model": model,
                                   "content": content, "stop_reason": stop, "stop_sequence": None, "usage": usage})
        events = [("message_start", {"type": "message_start", "message": {
            "id": mid, "type": "message", "role": "assistant", "model": model, "content": [],
            "stop_reason": None, "stop_sequence": None, "usage": usage}})]
        for i, b in enumerate(content):
            if b["type"] == "text":
                events.append(("content_block_start", {"type": "content_block_start", "index": i,
                                                       "content_block": {"type": "text", "text": ""}}))
                events.append(("content_block_delta", {"type": "content_block_delta", "index": i,
                                                       "delta": {"type": "text_delta", "text": b["text"]}}))
            else:
                events.append(("content_block_start", {"type": "content_block_start", "index": i, "content_block": {
                    "type": "tool_use", "id": b["id"], "name": b["name"], "input": {}}}))
                events.append(("content_block_delta", {"type": "content_block_delta", "index": i, "delta": {
                    "type": "input_json_delta", "partial_json": json.dumps(b["input"])}}))
            events.append(("content_block_stop", {"type": "content_block_stop", "index": i}))
        events.append(("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                         "usage": {"output_tokens": 5}}))
        events.append(("message_stop", {"type": "message_stop"}))
        data = "".join(f"event: {e}\ndata: {json.dumps(d)}\n\n" for e, d in events).encode()
        self.send(200, data, "text/event-stream")


class Refuse(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *a):
        pass

    def refuse(self):
        log("proxy.jsonl", {"method": self.command, "path": self.path})
        self.send_response(403)
        self.send_header("content-length", "0")
        self.end_headers()

    do_GET = do_POST = do_PUT = do_CONNECT = do_HEAD = do_DELETE = do_PATCH = refuse


def serve(handler, portfile):
    srv = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    srv.daemon_threads = True
    tmp = os.path.join(DIR, portfile + ".tmp")
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.replace(tmp, os.path.join(DIR, portfile))
    srv.serve_forever()


threading.Thread(target=serve, args=(Refuse, "proxy-port"), daemon=True).start()
serve(Api, "port")

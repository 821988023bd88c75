#!/usr/bin/python3
"""A small PostgREST-compatible server over a real PostgreSQL, for tests.

It serves the subset of PostgREST that Corvantis uses under /rest/v1/{table}:
GET with select, order, limit, offset and filters (eq, neq, gt, gte, lt, lte,
like, ilike, is, in) and or=(...); POST insert, and upsert with
"Prefer: resolution=merge-duplicates"; PATCH; DELETE; "return=representation";
and PostgREST's error bodies and statuses. Every request is appended to a log
file as one JSON line.

Usage: server.py --host SOCKET_DIR --port PGPORT --log FILE
Prints "LISTENING <port>" on standard output once it accepts connections.
"""
import argparse
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import psycopg2
import psycopg2.extras
from psycopg2 import sql

STATUS = {
    "23505": 409,  # unique violation
    "23503": 409,  # foreign key violation
    "22P02": 400,  # invalid text representation
    "23502": 400,  # not null violation
    "23514": 400,  # check violation
    "42703": 400,  # undefined column
    "42P01": 404,  # undefined table
    "42501": 403,  # insufficient privilege
}

OPS = {"eq": "=", "neq": "<>", "gt": ">", "gte": ">=", "lt": "<", "lte": "<=", "like": "LIKE", "ilike": "ILIKE"}
RESERVED = {"select", "order", "limit", "offset", "on_conflict", "columns"}
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class ApiError(Exception):
    def __init__(self, status, code, message, details=None, hint=None):
        super().__init__(message)
        self.status = status
        self.body = {"code": code, "details": details, "hint": hint, "message": message}


def bad_request(message, code="PGRST100"):
    return ApiError(400, code, message)


def split_top(text):
    """Splits at commas outside parentheses and double quotes."""
    parts, depth, quoted, cur = [], 0, False, ""
    for ch in text:
        if ch == '"':
            quoted = not quoted
        elif not quoted and ch == "(":
            depth += 1
        elif not quoted and ch == ")":
            depth -= 1
        if ch == "," and depth == 0 and not quoted:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    parts.append(cur)
    return parts


def unquote(value):
    if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
        return value[1:-1].replace('\\"', '"').replace("\\\\", "\\")
    return value


def column(name):
    if not IDENT.match(name):
        raise bad_request('"failed to parse filter (%s)"' % name)
    return sql.Identifier(name)


def condition(name, expr):
    """One filter: column name and "op.value" (optionally "not.op.value")."""
    negate = False
    if expr.startswith("not."):
        negate, expr = True, expr[4:]
    op, dot, value = expr.partition(".")
    if not dot:
        raise bad_request('"failed to parse filter (%s)" (line 1, column 1)' % expr)
    col = column(name)
    if op in OPS:
        v = unquote(value)
        if op in ("like", "ilike"):
            v = v.replace("*", "%")
        clause, params = sql.SQL("{} {} %s").format(col, sql.SQL(OPS[op])), [v]
    elif op == "is":
        lit = {"null": "NULL", "true": "TRUE", "false": "FALSE", "unknown": "UNKNOWN"}.get(value.lower())
        if lit is None:
            raise bad_request('"failed to parse filter (is.%s)"' % value)
        clause, params = sql.SQL("{} IS " + lit).format(col), []
    elif op == "in":
        if not (value.startswith("(") and value.endswith(")")):
            raise bad_request('"failed to parse filter (in.%s)"' % value)
        items = [unquote(x) for x in split_top(value[1:-1])] if value[1:-1] else []
        if not items:
            clause, params = sql.SQL("FALSE"), []
        else:
            clause = sql.SQL("{} IN ({})").format(col, sql.SQL(", ").join(sql.Placeholder() * len(items)))
            params = items
    else:
        raise bad_request('"failed to parse filter (%s)"' % expr)
    if negate:
        clause = sql.SQL("NOT ({})").format(clause)
    return clause, params


def logic(kind, body):
    """or=(a.eq.1,b.ilike.*x*) and and=(...), nested."""
    if not (body.startswith("(") and body.endswith(")")):
        raise bad_request('"failed to parse logic tree (%s)"' % body)
    clauses, params = [], []
    for part in split_top(body[1:-1]):
        m = re.match(r"^(not\.)?(or|and)(\(.*\))$", part)
        if m:
            c, p = logic(m.group(2), m.group(3))
            if m.group(1):
                c = sql.SQL("NOT ({})").format(c)
        else:
            name, dot, expr = part.partition(".")
            if not dot:
                raise bad_request('"failed to parse logic tree (%s)"' % body)
            c, p = condition(name, expr)
        clauses.append(c)
        params += p
    joiner = sql.SQL(" OR " if kind == "or" else " AND ")
    return sql.SQL("(") + joiner.join(clauses) + sql.SQL(")"), params


def where(pairs):
    clauses, params = [], []
    for name, value in pairs:
        if name in RESERVED:
            continue
        if name in ("or", "and"):
            c, p = logic(name, value)
        elif name in ("not.or", "not.and"):
            c, p = logic(name[4:], value)
            c = sql.SQL("NOT ({})").format(c)
        else:
            c, p = condition(name, value)
        clauses.append(c)
        params += p
    if not clauses:
        return sql.SQL(""), []
    return sql.SQL(" WHERE ") + sql.SQL(" AND ").join(clauses), params


def select_list(pairs):
    raw = dict(pairs).get("select", "*")
    if raw in ("", "*"):
        return sql.SQL("*")
    return sql.SQL(", ").join(column(c.strip()) for c in raw.split(","))


def order_by(pairs):
    raw = dict(pairs).get("order")
    if not raw:
        return sql.SQL("")
    terms = []
    for term in raw.split(","):
        bits = term.split(".")
        t = column(bits[0])
        for b in bits[1:]:
            if b in ("asc", "desc"):
                t = sql.SQL("{} " + b.upper()).format(t)
            elif b in ("nullsfirst", "nullslast"):
                t = sql.SQL("{} NULLS " + b[5:].upper()).format(t)
            else:
                raise bad_request('"failed to parse order (%s)"' % raw)
        terms.append(t)
    return sql.SQL(" ORDER BY ") + sql.SQL(", ").join(terms)


def limit_offset(pairs):
    d = dict(pairs)
    out = sql.SQL("")
    for key in ("limit", "offset"):
        if key in d:
            if not d[key].isdigit():
                raise bad_request('"failed to parse %s (%s)"' % (key, d[key]))
            out += sql.SQL(" %s %s" % (key.upper(), int(d[key])))
    return out


class Store:
    def __init__(self, dsn):
        self.dsn = dsn
        self.local = threading.local()

    def conn(self):
        c = getattr(self.local, "conn", None)
        if c is None or c.closed:
            c = psycopg2.connect(**self.dsn)
            self.local.conn = c
        return c

    def columns(self, cur, table):
        cur.execute(
            "SELECT column_name, data_type FROM information_schema.columns "
            "WHERE table_schema = 'public' AND table_name = %s",
            (table,),
        )
        cols = dict(cur.fetchall())
        if not cols:
            raise ApiError(
                404,
                "42P01",
                'relation "public.%s" does not exist' % table,
            )
        return cols

    def primary_key(self, cur, table):
        cur.execute(
            "SELECT a.attname FROM pg_index i JOIN pg_attribute a "
            "ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
            "WHERE i.indrelid = %s::regclass AND i.indisprimary",
            ("public." + table,),
        )
        return [r[0] for r in cur.fetchall()]


def adapt(value, data_type):
    if data_type in ("json", "jsonb"):
        return psycopg2.extras.Json(value)
    if isinstance(value, (dict, list)):
        return psycopg2.extras.Json(value)
    return value


def rows_json(cur, query, params):
    # A common table expression also takes INSERT, UPDATE and DELETE with RETURNING.
    wrapped = sql.SQL("WITH t AS ({}) SELECT coalesce(json_agg(t), '[]'::json) FROM t").format(query)
    cur.execute(wrapped, params)
    return cur.fetchone()[0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    store = None
    log_path = None
    log_lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "path": urlsplit(self.path).path,
            "query": urlsplit(self.path).query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body,
        }
        with self.log_lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def reply(self, status, payload=None):
        data = b"" if payload is None else json.dumps(payload).encode()
        self.send_response(status)
        if payload is not None:
            self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        self.record(raw)
        try:
            parts = urlsplit(self.path)
            m = re.match(r"^/rest/v1/([^/]+)$", parts.path)
            if not m:
                raise ApiError(404, "PGRST125", "Invalid path specified in request URL")
            table = m.group(1)
            if not IDENT.match(table):
                raise ApiError(404, "42P01", 'relation "public.%s" does not exist' % table)
            pairs = parse_qsl(parts.query, keep_blank_values=True)
            body = None
            if raw:
                try:
                    body = json.loads(raw)
                except ValueError as e:
                    raise ApiError(400, "PGRST102", "Empty or invalid json", str(e))
            prefer = self.headers.get("Prefer", "")
            status, payload = self.run(table, pairs, body, prefer)
            self.reply(status, payload)
        except ApiError as e:
            self.reply(e.status, e.body)
        except psycopg2.Error as e:
            conn = getattr(self.store.local, "conn", None)
            if conn is not None and not conn.closed:
                conn.rollback()
            code = e.pgcode or "XX000"
            diag = e.diag
            self.reply(
                STATUS.get(code, 400 if code[:2] in ("22", "23", "42") else 500),
                {
                    "code": code,
                    "details": diag.message_detail,
                    "hint": diag.message_hint,
                    "message": diag.message_primary or str(e),
                },
            )

    def run(self, table, pairs, body, prefer):
        representation = "return=representation" in prefer
        conn = self.store.conn()
        with conn:
            with conn.cursor() as cur:
                cols = self.store.columns(cur, table)
                target = sql.Identifier("public", table)
                if self.command == "GET":
                    w, params = where(pairs)
                    q = sql.SQL("SELECT {} FROM {}").format(select_list(pairs), target) + w + order_by(pairs) + limit_offset(pairs)
                    return 200, rows_json(cur, q, params)
                if self.command == "POST":
                    rows = body if isinstance(body, list) else [body]
                    if not rows or not all(isinstance(r, dict) for r in rows):
                        raise ApiError(400, "PGRST102", "All object keys must match")
                    keys = list(rows[0].keys())
                    for k in keys:
                        if k not in cols:
                            raise ApiError(
                                400, "PGRST204", "Could not find the '%s' column of '%s' in the schema cache" % (k, table)
                            )
                    values = sql.SQL(", ").join(
                        sql.SQL("(") + sql.SQL(", ").join(sql.Placeholder() * len(keys)) + sql.SQL(")") for _ in rows
                    )
                    params = [adapt(r.get(k), cols[k]) for r in rows for k in keys]
                    q = sql.SQL("INSERT INTO {} ({}) VALUES ").format(
                        target, sql.SQL(", ").join(sql.Identifier(k) for k in keys)
                    ) + values
                    if "resolution=merge-duplicates" in prefer:
                        pk = self.store.primary_key(cur, table)
                        updates = [k for k in keys if k not in pk]
                        q += sql.SQL(" ON CONFLICT ({}) ").format(sql.SQL(", ").join(sql.Identifier(k) for k in pk))
                        if updates:
                            q += sql.SQL("DO UPDATE SET ") + sql.SQL(", ").join(
                                sql.SQL("{0} = EXCLUDED.{0}").format(sql.Identifier(k)) for k in updates
                            )
                        else:
                            q += sql.SQL("DO NOTHING")
                    elif "resolution=ignore-duplicates" in prefer:
                        q += sql.SQL(" ON CONFLICT DO NOTHING")
                    q += sql.SQL(" RETURNING *")
                    out = rows_json(cur, q, params)
                    return (201, out) if representation else (201, None)
                if self.command == "PATCH":
                    if not isinstance(body, dict):
                        raise ApiError(400, "PGRST102", "Empty or invalid json")
                    for k in body:
                        if k not in cols:
                            raise ApiError(
                                400, "PGRST204", "Could not find the '%s' column of '%s' in the schema cache" % (k, table)
                            )
                    if not body:
                        return (200, []) if representation else (204, None)
                    w, wparams = where(pairs)
                    sets = sql.SQL(", ").join(sql.SQL("{} = %s").format(sql.Identifier(k)) for k in body)
                    q = sql.SQL("UPDATE {} SET ").format(target) + sets + w + sql.SQL(" RETURNING *")
                    out = rows_json(cur, q, [adapt(v, cols[k]) for k, v in body.items()] + wparams)
                    return (200, out) if representation else (204, None)
                if self.command == "DELETE":
                    w, params = where(pairs)
                    q = sql.SQL("DELETE FROM {}").format(target) + w + sql.SQL(" RETURNING *")
                    out = rows_json(cur, q, params)
                    return (200, out) if representation else (204, None)
                raise ApiError(405, "PGRST117", "Unsupported HTTP method: %s" % self.command)

    do_GET = do_POST = do_PATCH = do_DELETE = do_PUT = handle_any


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", required=True)
    ap.add_argument("--user", default="postgres")
    ap.add_argument("--db", default="postgres")
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    Handler.store = Store({"host": args.host, "port": args.port, "user": args.user, "dbname": args.db})
    Handler.log_path = args.log
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    print("LISTENING %d" % httpd.server_address[1], flush=True)
    httpd.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

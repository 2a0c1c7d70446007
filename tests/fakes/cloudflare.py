#!/usr/bin/env python3
"""Fake Cloudflare REST API v4 (DNS records of zones) on a loopback port, plain HTTP.

Usage: cloudflare.py [--token TOKEN]
Prints "PORT\n" and serves until standard input closes. Every call must carry
"Authorization: Bearer TOKEN" exactly (else 403 with the API's error body); bodies must be
JSON with "Content-Type: application/json". Lists are paged at 100 records at most.
The zone id is one path segment (percent-escaped).

Test control (no token):
  POST /_control/records  body: {"zone": [record, ...]}; a record's "id" may be a number
  GET  /_control/state    -> {"zones": {...}, "calls": [[method, raw path, body text], ...]}
"""
import json
import threading
import urllib.parse

import fakeserver

LOCK = threading.Lock()
TOKEN = ["cf-token"]
ZONES = {}
CALLS = []
NEXT_ID = [5000]
MAX_PAGE = 100

DENIED = {"success": False, "errors": [{"code": 9109, "message": "Invalid access token"}],
          "messages": [], "result": None}


def ok(result, info=None):
    body = {"success": True, "errors": [], "messages": [], "result": result}
    if info is not None:
        body["result_info"] = info
    return 200, body


def bad(status, code, message):
    return status, {"success": False, "errors": [{"code": code, "message": message}],
                    "messages": [], "result": None}


def route(method, raw_path):
    """(zone, record id or None) from /client/v4/zones/<zone>/dns_records[/<id>]."""
    parts = raw_path.split("/")
    if len(parts) not in (6, 7) or parts[:4] != ["", "client", "v4", "zones"] \
            or parts[5] != "dns_records":
        return None
    zone = urllib.parse.unquote(parts[4])
    rid = urllib.parse.unquote(parts[6]) if len(parts) == 7 else None
    return zone, rid


def record_from(body):
    try:
        r = json.loads(body)
    except ValueError:
        return None
    if not isinstance(r, dict) or "id" in r:
        return None
    for k in ("type", "name", "content"):
        if not isinstance(r.get(k), str):
            return None
    if not isinstance(r.get("ttl"), int):
        return None
    return r


def act(method, path, query, body):
    where = route(method, path)
    if where is None:
        return bad(404, 7003, "Could not route to " + path)
    zone, rid = where
    records = ZONES.setdefault(zone, [])
    if method == "GET" and rid is None:
        page = int(query.get("page", "1"))
        per = min(int(query.get("per_page", "100")), MAX_PAGE)
        chunk = records[(page - 1) * per: page * per]
        total_pages = max(1, (len(records) + per - 1) // per)
        return ok(chunk, {"page": page, "per_page": per, "count": len(chunk),
                          "total_count": len(records), "total_pages": total_pages})
    if method == "POST" and rid is None:
        r = record_from(body)
        if r is None:
            return bad(400, 9207, "Request body is invalid.")
        NEXT_ID[0] += 1
        r = {"id": f"rec{NEXT_ID[0]}", **r}
        records.append(r)
        return ok(r)
    if method == "PUT" and rid is not None:
        r = record_from(body)
        if r is None:
            return bad(400, 9207, "Request body is invalid.")
        for old in records:
            if str(old["id"]) == rid:
                old.update(r)
                return ok(old)
        return bad(404, 81044, "Record does not exist.")
    return bad(405, 10000, "Method not allowed")


class Handler(fakeserver.Handler):
    protocol_version = "HTTP/1.1"

    def handle_api(self, method):
        body = self.read_body().decode()
        raw, _, q = self.path.partition("?")
        with LOCK:
            if raw == "/_control/state":
                return self.send_json(200, {"zones": ZONES, "calls": CALLS})
            if raw == "/_control/records":
                ZONES.clear()
                ZONES.update(json.loads(body))
                CALLS[:] = []
                return self.send_json(200, {})
            CALLS.append([method, self.path, body])
            if self.headers.get("Authorization") != "Bearer " + TOKEN[0]:
                return self.send_json(403, DENIED)
            if method != "GET" and self.headers.get("Content-Type") != "application/json":
                return self.send_json(*bad(415, 10000, "Unsupported Media Type"))
            self.send_json(*act(method, raw, dict(urllib.parse.parse_qsl(q)), body))

    def do_GET(self):
        self.handle_api("GET")

    def do_POST(self):
        self.handle_api("POST")

    def do_PUT(self):
        self.handle_api("PUT")


def main():
    fakeserver.options({"--token": lambda v: TOKEN.__setitem__(0, v)})
    fakeserver.serve(Handler)


if __name__ == "__main__":
    main()

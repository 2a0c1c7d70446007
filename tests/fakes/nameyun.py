#!/usr/bin/env python3
"""Fake NameYun registrar REST API v4 (records of domains) on a loopback port, plain HTTP.

Usage: nameyun.py [--user USER:TOKEN]
Prints "PORT\n" and serves until standard input closes. Every call must carry Basic
authorisation with the user's name and token (else 401); create and change bodies must be
JSON with "Content-Type: application/json" and carry no "id".

Test control (no authorisation):
  POST /_control/records  body: {"domain": [{"id", "type", "host", "answer", "ttl"}, ...]}
  GET  /_control/state    -> {"domains": {...}, "calls": [[method, raw path, body text], ...]}
"""
import base64
import json
import threading
import urllib.parse

import fakeserver

LOCK = threading.Lock()
USERS = {"nyuser": "ny-token"}
DOMAINS = {}
CALLS = []
NEXT_ID = [100]


def authorised(header):
    if not header or not header.startswith("Basic "):
        return False
    try:
        user, _, token = base64.b64decode(header[6:], validate=True).decode().partition(":")
    except ValueError:
        return False
    return USERS.get(user) == token


def record_from(body):
    try:
        r = json.loads(body)
    except ValueError:
        return None
    if not isinstance(r, dict) or "id" in r or list(r) != ["type", "host", "answer", "ttl"]:
        return None
    return r


def act(method, raw_path, body):
    parts = raw_path.split("/")
    if len(parts) not in (5, 6) or parts[:3] != ["", "v4", "domains"] or parts[4] != "records":
        return 404, {"message": "Not Found"}
    domain = urllib.parse.unquote(parts[3])
    records = DOMAINS.setdefault(domain, [])
    if len(parts) == 5 and method == "GET":
        return 200, {"records": records}
    r = record_from(body)
    if r is None:
        return 400, {"message": "Invalid Argument"}
    if len(parts) == 5 and method == "POST":
        NEXT_ID[0] += 1
        rec = {"id": NEXT_ID[0], "domainName": domain, **r}
        records.append(rec)
        return 200, rec
    if len(parts) == 6 and method == "PUT":
        for old in records:
            if str(old["id"]) == parts[5]:
                old.update(r)
                return 200, old
        return 404, {"message": "Not Found"}
    return 405, {"message": "Method Not Allowed"}


class Handler(fakeserver.Handler):
    protocol_version = "HTTP/1.1"

    def handle_api(self, method):
        body = self.read_body().decode()
        with LOCK:
            if self.path == "/_control/state":
                return self.send_json(200, {"domains": DOMAINS, "calls": CALLS})
            if self.path == "/_control/records":
                DOMAINS.clear()
                DOMAINS.update(json.loads(body))
                CALLS[:] = []
                return self.send_json(200, {})
            CALLS.append([method, self.path, body])
            if not authorised(self.headers.get("Authorization")):
                return self.send_json(401, {"message": "Unauthenticated"})
            if method != "GET" and self.headers.get("Content-Type") != "application/json":
                return self.send_json(415, {"message": "Unsupported Media Type"})
            self.send_json(*act(method, self.path, body))

    def do_GET(self):
        self.handle_api("GET")

    def do_POST(self):
        self.handle_api("POST")

    def do_PUT(self):
        self.handle_api("PUT")


def main():
    fakeserver.options({"--user": fakeserver.into(USERS)})
    fakeserver.serve(Handler)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Fake data centre (relay registry API under /api/v1) on a loopback port, plain HTTP,
answering what the test scripted, including replies a real registry never sends.

Usage: datacenter.py [--token TOKEN]
Prints "PORT\n" and serves until standard input closes. Every request must carry the
token as its first query parameter, else {"errCode": 1, "errMsg": "Invalid Token"}.
Default answers: create -> key "key0000001"; update, select, unselect -> "success";
heartbeat -> "v1.6.3"; list -> the rows set with /_control/rows and tips "fake tips".

Test control:
  POST /_control/script  body {"route": "heartbeat", "bodies": ["<raw reply>", ...]}:
       the next requests of that route get these bodies in turn, then the default again
  POST /_control/rows    body: the list's rows (a JSON array)
  POST /_control/hold    body {"route": "heartbeat", "ms": 1500}: every request of that
       route is answered that long after it arrived
  POST /_control/reset   forget scripts, rows, holds and calls
  GET  /_control/calls   -> [{"method", "route", "rawQuery", "query", "form", "during"}, ...]
       where "during" lists the routes of held requests not yet answered at its arrival
"""
import http.server
import json
import sys
import threading
import time
import urllib.parse

import fakeserver

LOCK = threading.Lock()
TOKEN = ["dctoken1234"]
SCRIPTS = {}
ROWS = []
CALLS = []
HOLDS = {}  # route -> seconds its replies wait
HELD = {}  # id -> route of a held request not yet answered
ROUTES = {("POST", "create-client-service"), ("POST", "update-client-service"),
          ("GET", "list-client-service"), ("GET", "heartbeat"), ("POST", "select-server"),
          ("POST", "unselect-server")}


def default(route):
    if route == "create-client-service":
        return {"errCode": 0, "errMsg": "key0000001"}
    if route == "heartbeat":
        return {"errCode": 0, "errMsg": "v1.6.3"}
    if route == "list-client-service":
        return {"errCode": 0, "errMsg": "", "data": ROWS or None, "tips": "fake tips"}
    return {"errCode": 0, "errMsg": "success"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, text):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self, method):
        path, _, raw = self.path.partition("?")
        length = int(self.headers.get("Content-Length", 0) or 0)
        data = self.rfile.read(length).decode() if length else ""
        with LOCK:
            if path == "/_control/calls":
                return self.reply(200, json.dumps(CALLS))
            if path == "/_control/script":
                s = json.loads(data)
                SCRIPTS[s["route"]] = list(s["bodies"])
                return self.reply(200, "{}")
            if path == "/_control/rows":
                ROWS[:] = json.loads(data)
                return self.reply(200, "{}")
            if path == "/_control/hold":
                h = json.loads(data)
                HOLDS[h["route"]] = h["ms"] / 1000
                return self.reply(200, "{}")
            if path == "/_control/reset":
                SCRIPTS.clear()
                HOLDS.clear()
                ROWS[:] = []
                CALLS[:] = []
                return self.reply(200, "{}")
            route = path.removeprefix("/api/v1/")
            if (method, route) not in ROUTES:
                return self.reply(404, json.dumps({"errCode": 404,
                                                   "errMsg": "404, page not exists!"}))
            query = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
            form = dict(urllib.parse.parse_qsl(data, keep_blank_values=True))
            CALLS.append({"method": method, "route": route, "rawQuery": raw, "query": query,
                          "form": form, "during": sorted(HELD.values())})
            if not raw.startswith("token=") or query.get("token") != TOKEN[0]:
                return self.reply(200, json.dumps({"errCode": 1, "errMsg": "Invalid Token"}))
            scripted = SCRIPTS.get(route)
            text = scripted.pop(0) if scripted else json.dumps(default(route))
            hold = HOLDS.get(route, 0)
            if hold:
                HELD[id(self)] = route
        if hold:
            time.sleep(hold)
            # Counted as answered before the reply leaves, so nothing that follows the
            # reply can see it still held.
            with LOCK:
                HELD.pop(id(self), None)
        self.reply(200, text)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def log_message(self, *args):
        pass


def main():
    args = sys.argv[1:]
    while args:
        opt = args.pop(0)
        if opt == "--token":
            TOKEN[0] = args.pop(0)
    fakeserver.serve(Handler)


if __name__ == "__main__":
    main()

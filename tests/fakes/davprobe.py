#!/usr/bin/env python3
"""A scripted WebDAV server for the network drives' probe, plain HTTP on loopback.

Usage: davprobe.py
Prints "PORT\n" and serves until standard input closes. What it answers comes from the
last script posted to /_control/script (JSON, every key optional):
  {"dav": "1, 2" | null,             DAV header of OPTIONS (null: none)
   "options_status": 200,            status of OPTIONS (a 3xx carries "location")
   "location": "http://...",
   "propfind_status": 207,
   "href": "/dav/",                  href of the single PROPFIND response
   "collection": true,
   "etag": "\"abc\"", "lastmodified": "...", "creationdate": "...",
   "extra_response": false,          a second response in the multistatus
   "space": "100,40" | null,         SPACE header of GETSPACE (null: none)
   "delay": 0}                       seconds before every answer
GET /_control/calls -> [[method, path, {header: value}], ...] of the DAV requests.
"""
import json
import threading
import time

import fakeserver

LOCK = threading.Lock()
SCRIPT = {}
CALLS = []


def setting(key, default):
    with LOCK:
        return SCRIPT.get(key, default)


class Handler(fakeserver.Handler):
    def record(self):
        with LOCK:
            CALLS.append([self.command, self.path, dict(self.headers.items())])
        time.sleep(setting("delay", 0))

    def do_OPTIONS(self):
        self.record()
        status = setting("options_status", 200)
        headers = []
        dav = setting("dav", "1, 2")
        if dav is not None:
            headers.append(("DAV", dav))
        if 300 <= status < 400:
            headers.append(("Location", setting("location", "/elsewhere/")))
        self.send_body(status, b"", headers=headers)

    def do_PROPFIND(self):
        self.read_body()
        self.record()
        status = setting("propfind_status", 207)
        if status != 207:
            self.send_body(status, b"")
            return
        kind = "<D:collection/>" if setting("collection", True) else ""
        props = f"<D:resourcetype>{kind}</D:resourcetype>"
        for key, element in (("etag", "getetag"), ("lastmodified", "getlastmodified"),
                             ("creationdate", "creationdate")):
            value = setting(key, None)
            if value is not None:
                props += f"<D:{element}>{value}</D:{element}>"
        one = (f"<D:response><D:href>{setting('href', '/')}</D:href><D:propstat>"
               f"<D:prop>{props}</D:prop><D:status>HTTP/1.1 200 OK</D:status>"
               "</D:propstat></D:response>")
        body = '<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">' + one
        if setting("extra_response", False):
            body += one
        body += "</D:multistatus>"
        self.send_body(207, body, "application/xml; charset=utf-8")

    def do_GETSPACE(self):
        self.record()
        space = setting("space", "100,40")
        self.send_body(200, b"", headers=[("SPACE", space)] if space is not None else [])

    def do_POST(self):
        global SCRIPT
        if self.path == "/_control/script":
            with LOCK:
                SCRIPT = json.loads(self.read_body() or b"{}") or {}
                CALLS.clear()
            self.send_json(200, {})
        else:
            self.send_body(404, b"")

    def do_GET(self):
        if self.path == "/_control/calls":
            with LOCK:
                self.send_json(200, CALLS)
        else:
            self.send_body(404, b"")


if __name__ == "__main__":
    fakeserver.serve(Handler)

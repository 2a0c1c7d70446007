#!/usr/bin/env python3
"""Fake online document server on a loopback port, plain HTTP.

Usage: docserver.py
Prints "PORT\n" and serves until standard input closes.

  GET /web-apps/apps/api/documents/api.js   the editor script (what the office page loads)
  GET /cache/<name>                         an edited document stored by /_control/edit

Test control:
  POST /_control/edit  body {"importUrl", "callbackUrl", "status", "content" (base64),
                             "url" (optional: the download address to report instead)}
       does what the editor does: fetches importUrl, stores the content as the edited
       version and posts the save callback to callbackUrl; answers {"fetchStatus",
       "fetched" (base64), "callbackStatus", "callbackReply"}.
  POST /_control/callback  body {"callbackUrl", "body" (text)}: posts the body as it is.
"""
import base64
import json
import threading
import urllib.error
import urllib.request

import fakeserver

LOCK = threading.Lock()
STORED = {}
SCRIPT = b"window.DocsAPI = {DocEditor: function (id, config) { window.officeConfig = config; }};\n"


def call(url, data=None):
    req = urllib.request.Request(url, data=data, method="POST" if data is not None else "GET")
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class Handler(fakeserver.Handler):
    protocol_version = "HTTP/1.1"


    def reply(self, status, body, ctype="application/json"):
        self.send_body(status, body, ctype)

    def do_GET(self):
        path = self.path.partition("?")[0]
        if path == "/web-apps/apps/api/documents/api.js":
            return self.reply(200, SCRIPT, "application/javascript")
        if path.startswith("/cache/"):
            with LOCK:
                body = STORED.get(path[len("/cache/"):])
            if body is None:
                return self.reply(404, b"not found", "text/plain")
            return self.reply(200, body, "application/octet-stream")
        self.reply(404, b"not found", "text/plain")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path == "/_control/edit":
            job = json.loads(body)
            fetch_status, fetched = call(job["importUrl"])
            name = f"doc{len(STORED)}"
            with LOCK:
                STORED[name] = base64.b64decode(job.get("content", ""))
            port = self.server.server_address[1]
            url = job.get("url") or f"http://127.0.0.1:{port}/cache/{name}"
            callback = {"key": "k", "status": job["status"], "url": url, "users": ["u1"],
                        "actions": [{"type": 0, "userid": "u1"}]}
            cb_status, cb_reply = call(job["callbackUrl"], json.dumps(callback).encode())
            answer = {"fetchStatus": fetch_status, "fetched": base64.b64encode(fetched).decode(),
                      "callbackStatus": cb_status, "callbackReply": cb_reply.decode()}
            return self.reply(200, json.dumps(answer).encode())
        if self.path == "/_control/callback":
            job = json.loads(body)
            status, reply = call(job["callbackUrl"], job["body"].encode())
            return self.reply(200, json.dumps({"status": status, "reply": reply.decode()}).encode())
        self.reply(404, b"not found", "text/plain")


if __name__ == "__main__":
    fakeserver.serve(Handler)

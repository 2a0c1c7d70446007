#!/usr/bin/env python3
"""Fake pubyun dyndns update service on a loopback port, plain HTTP.

Usage: pubyun.py [--user USER:PASSWORD]
Prints "PORT\n" and serves until standard input closes. GET /dyndns/update must carry
Basic authorisation (else "badauth") and a User-Agent naming the client and a contact
(else "badagent"); the answer is then the scripted body, by default "good <myip>".

Test control:
  POST /_control/answer  body: the text to answer next (empty: back to the default)
  GET  /_control/state   -> {"calls": [[raw query, {param: value}], ...]}
"""
import base64
import json
import re
import threading
import urllib.parse

import fakeserver

LOCK = threading.Lock()
USERS = {"pyuser": "py-pass"}
ANSWER = [None]
CALLS = []


def authorised(header):
    if not header or not header.startswith("Basic "):
        return False
    try:
        user, _, pw = base64.b64decode(header[6:], validate=True).decode().partition(":")
    except ValueError:
        return False
    return USERS.get(user) == pw


class Handler(fakeserver.Handler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, text, ctype="text/plain"):
        self.send_body(status, text, ctype)

    def do_GET(self):
        path, _, query = self.path.partition("?")
        with LOCK:
            if path == "/_control/state":
                return self.reply(200, json.dumps({"calls": CALLS}), "application/json")
            if path != "/dyndns/update":
                return self.reply(404, "not found")
            params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
            CALLS.append([query, params])
            if not authorised(self.headers.get("Authorization")):
                return self.reply(401, "badauth")
            if not re.fullmatch(r"\S+/\S+ \S+@\S+", self.headers.get("User-Agent", "")):
                return self.reply(200, "badagent")
            if "hostname" not in params:
                return self.reply(200, "notfqdn")
            self.reply(200, ANSWER[0] if ANSWER[0] is not None
                       else f"good {params.get('myip', '')}\n")

    def do_POST(self):
        body = self.read_body().decode()
        with LOCK:
            ANSWER[0] = body or None
            CALLS[:] = []
        self.reply(200, "{}", "application/json")


def main():
    fakeserver.options({"--user": fakeserver.into(USERS)})
    fakeserver.serve(Handler)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Fake version service and package server: plain HTTP on a loopback port.

Usage: upgrade_server.py DIR. Prints "PORT\n", serves until standard input closes.
  POST /api/v1/get-version -> DIR/version.json as the reply; the form is appended to
                              DIR/requests.jsonl; waits DIR/version-delay seconds first
  GET /download/NAME       -> DIR/download/NAME, or 404; waits DIR/delay seconds first
"""
import json
import os
import sys
import time
import urllib.parse

import fakeserver

ROOT = sys.argv[1]


class Handler(fakeserver.Handler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, body, ctype="application/json"):
        self.send_body(status, body, ctype)

    def do_POST(self):
        body = self.read_body().decode()
        if self.path != "/api/v1/get-version":
            return self.reply(404, b"{}")
        form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
        with open(os.path.join(ROOT, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(form) + "\n")
        try:
            with open(os.path.join(ROOT, "version-delay"), encoding="utf-8") as f:
                time.sleep(float(f.read()))
        except FileNotFoundError:
            pass
        with open(os.path.join(ROOT, "version.json"), "rb") as f:
            self.reply(200, f.read())

    def do_GET(self):
        name = urllib.parse.unquote(self.path)
        if not name.startswith("/download/") or "/" in name[len("/download/"):]:
            return self.reply(404, b"not found", "text/plain")
        try:
            with open(os.path.join(ROOT, "delay"), encoding="utf-8") as f:
                time.sleep(float(f.read()))
        except FileNotFoundError:
            pass
        try:
            with open(os.path.join(ROOT, "download", name[len("/download/"):]), "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return self.reply(404, b"not found", "text/plain")
        self.reply(200, data, "application/octet-stream")


def main():
    fakeserver.serve(Handler)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Fake web server that reports what it received: plain HTTP on a loopback port.

Prints "PORT\n", serves until standard input closes. Every method token is taken.
  /echo       -> 200, JSON {"method", "path", "headers", "body"} (body as latin-1 text)
  /redirect   -> 302 to /echo
  /basic      -> Basic user "u" password "p", else 401; then as /echo
  /digest     -> Digest (MD5, qop auth) user "u" password "p", else 401; then as /echo
  /slow       -> answers after 5 s
  /big        -> 200 with 100000 bytes of "x"
"""
import hashlib
import json
import secrets
import time

import fakeserver

REALM = "probe"
NONCE = secrets.token_hex(8)


def md5(s):
    return hashlib.md5(s.encode()).hexdigest()


def digest_ok(header, method):
    if not header.startswith("Digest "):
        return False
    fields = {}
    for part in header[7:].split(","):
        k, _, v = part.strip().partition("=")
        fields[k] = v.strip('"')
    if fields.get("username") != "u" or fields.get("nonce") != NONCE:
        return False
    ha1 = md5(f"u:{REALM}:p")
    ha2 = md5(f"{method}:{fields.get('uri')}")
    want = md5(f"{ha1}:{NONCE}:{fields.get('nc')}:{fields.get('cnonce')}:auth:{ha2}")
    return fields.get("response") == want


class Handler(fakeserver.Handler):
    protocol_version = "HTTP/1.1"

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return super().read_body()

    def reply(self, status, body, headers=()):
        self.send_body(status, body, None, headers)

    def handle_any(self):
        body = self.read_body()
        path = self.path
        if path == "/redirect":
            return self.reply(302, b"", [("Location", "/echo")])
        if path == "/slow":
            time.sleep(5)
        if path == "/big":
            return self.reply(200, b"x" * 100000)
        if path == "/basic" and self.headers.get("Authorization") != "Basic dTpw":
            return self.reply(401, b"no", [("WWW-Authenticate", f'Basic realm="{REALM}"')])
        if path == "/digest" and not digest_ok(self.headers.get("Authorization", ""),
                                               self.command):
            challenge = f'Digest realm="{REALM}", nonce="{NONCE}", qop="auth", algorithm=MD5'
            return self.reply(401, b"no", [("WWW-Authenticate", challenge)])
        seen = {"method": self.command, "path": path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("latin-1")}
        self.reply(200, json.dumps(seen).encode(), [("X-Probe", "yes")])

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


def main():
    fakeserver.serve(Handler)


if __name__ == "__main__":
    main()

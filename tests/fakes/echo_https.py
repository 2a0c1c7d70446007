#!/usr/bin/env python3
"""Fake public-address echo service: HTTPS on a loopback port.

Usage: echo_https.py DIR
Makes a test certificate authority (DIR/ca.pem) and a server certificate for
127.0.0.1 with openssl, then serves and prints "PORT\n" on standard output.
The path picks the answer:
  /v4 -> "203.0.113.7"         /v4nl -> "203.0.113.7\n"   /v4err -> 500 "203.0.113.7"
  /v6 -> "2001:db8::7"         /junk -> "hello"           /big -> 1 MiB of "1"
  /redirect -> 302 to /v4      /stall -> no answer for 30 s
"""
import os
import subprocess
import sys
import time

import fakeserver


def make_certs(d):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, crt = (os.path.join(d, n) for n in ("srv.key", "srv.csr", "srv.pem"))
    ext = os.path.join(d, "srv.ext")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=qvhub test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", crt, "-days", "2", "-extfile", ext)
    return crt, key


class Handler(fakeserver.Handler):
    ANSWERS = {
        "/v4": (200, b"203.0.113.7"),
        "/v4nl": (200, b"203.0.113.7\n"),
        "/v4err": (500, b"203.0.113.7"),
        "/v6": (200, b"2001:db8::7"),
        "/junk": (200, b"hello"),
        "/big": (200, b"1" * (1 << 20)),
    }

    def do_GET(self):
        if self.path == "/stall":
            time.sleep(30)
            return
        if self.path == "/redirect":
            return self.send_body(302, b"", None, [("Location", "/v4")])
        self.send_body(*self.ANSWERS.get(self.path, (404, b"not found")))


def main():
    fakeserver.serve(Handler, make_certs(sys.argv[1]))


if __name__ == "__main__":
    main()

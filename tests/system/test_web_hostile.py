"""Requests an attacker would send, replayed against the real engine: each ends at most its
own connection, and the process goes on serving."""

import os
import resource
import socket
import struct
import time
import unittest

from webhost import WebHost, curl

HOST = "127.0.0.1"


def exchange(port, data, timeout=10, after=None):
    """Sends data (bytes, or a list of pieces sent in turn); gives everything read until
    the server closes (or the time-out), and whether it closed."""
    with socket.create_connection((HOST, port), timeout=timeout) as s:
        pieces = data if isinstance(data, list) else [data]
        try:
            for piece in pieces:
                s.sendall(piece)
        except OSError:
            pass  # the server may close before it has read everything
        if after:
            after(s)
        got = b""
        closed = False
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            got += chunk
        return got, closed


def statuses(reply):
    return [int(line.split(b" ")[1]) for line in reply.split(b"\r\n")
            if line.startswith(b"HTTP/1.")]


def head_fields(reply):
    head = reply.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")[1:]
    fields = {}
    for line in head:
        name, _, value = line.partition(":")
        if name.lower() != "date":
            fields[name.lower()] = value.strip()
    return fields


class HostileRequestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = WebHost()
        os.makedirs(cls.host.file("static", "dist"))
        cls.host.write("static/dist/index.html", b"<html>start</html>")
        cls.host.write("static/empty.txt", b"")
        cls.host.write("static/big.bin", os.urandom(1 << 20) * 8)
        cls.host.start("--header-timeout", "2")

    @classmethod
    def tearDownClass(cls):
        cls.host.remove()

    def assert_serving(self):
        status, _, body = curl(self.host.url("/test/json"))
        self.assertEqual(status, 200)
        self.assertIn(b'"errCode":0', body)
        self.assertIsNone(self.host.proc.poll(), self.host.output()[-2000:])

    def test_hostile_requests_end_only_their_connection(self):
        get = b"GET /test/json HTTP/1.1\r\nHost: x\r\n"
        put = b"PUT /test/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        big = b"A" * (100 * 1024)
        cases = [
            # (name, bytes sent, statuses expected in order, connection closed)
            ("huge cookie", get + b"Cookie: mySession=" + big + b"\r\n\r\n", [431], True),
            ("huge field", get + b"X-Long: " + b"v" * 65534 + b"\r\n\r\n", [431], True),
            ("huge field name", get + b"N" * 70000 + b": 1\r\n\r\n", [431], True),
            ("header past the limit", get + b"".join(
                b"X-%d: %s\r\n" % (i, b"h" * 30000) for i in range(40)) + b"\r\n", [431], True),
            ("request line", b"GET /" + b"a" * (1 << 20) + b" HTTP/1.1\r\n\r\n", [414], True),
            ("endless chunk-size line", put + b"1" * (1 << 20), [400], True),
            ("endless chunk extension", put + b"5;" + b"e" * (1 << 20), [400], True),
            ("huge trailer field", put + b"0\r\nX-T: " + big + b"\r\n\r\n", [400], True),
            ("endless trailers", put + b"0\r\n" + b"X-T: t\r\n" * 200000, [400], True),
            ("final coding not chunked",
             b"POST /test/json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
             b"GET /test/json HTTP/1.1\r\nHost: x\r\n\r\n", [400], True),
            ("chunked twice", b"POST /test/json HTTP/1.1\r\nHost: x\r\n"
             b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             [400], True),
            ("no Host in HTTP/1.1", b"GET /test/json HTTP/1.1\r\n\r\n", [400], True),
            ("asterisk with GET", b"GET * HTTP/1.1\r\nHost: x\r\n\r\n", [400], True),
            ("asterisk with OPTIONS",
             b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", [200], True),
            ("empty lines first", b"\r\n\r\n" + get + b"Connection: close\r\n\r\n", [200], True),
            ("range on an empty file",
             b"GET /static/empty.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=-5\r\n"
             b"Connection: close\r\n\r\n", [416], True),
            ("100-continue never read",
             get + b"Expect: 100-continue\r\nContent-Length: 10\r\n\r\n", [200], True),
            ("null byte in path", b"GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n", [400], True),
        ]
        for name, data, expected, closed in cases:
            with self.subTest(name):
                reply, was_closed = exchange(self.host.http, data)
                self.assertEqual(statuses(reply), expected, reply[:300])
                self.assertEqual(was_closed, closed)
        options = exchange(self.host.http, cases[13][1])[0]
        self.assertIn(b"Access-Control-Allow-Methods:", options)
        self.assertNotIn(b"100 Continue", exchange(self.host.http, cases[16][1])[0])
        self.assert_serving()

    def test_slow_and_silent_clients_are_cut(self):
        started = time.monotonic()
        reply, closed = exchange(self.host.http, b"", timeout=15)
        self.assertTrue(closed and reply == b"", reply)
        self.assertLess(time.monotonic() - started, 8, "a silent connection was held")

        def trickle(s):
            for _ in range(30):  # one byte every half second: below the minimum rate
                try:
                    s.sendall(b"x")
                except OSError:
                    return
                time.sleep(0.5)

        for request in [
            # read by the handler
            b"PUT /test/body HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n",
            # never read: skipped after the reply only for a short time
            b"GET /test/json HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
        ]:
            with self.subTest(request[:15]):
                started = time.monotonic()
                reply, closed = exchange(self.host.http, request, timeout=20, after=trickle)
                self.assertTrue(closed)
                self.assertLess(time.monotonic() - started, 14, reply)
        self.assert_serving()

    def test_reset_during_a_download_and_a_long_target_in_the_log(self):
        for _ in range(5):
            s = socket.create_connection((HOST, self.host.http))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            s.recv(1000)
            s.shutdown(socket.SHUT_WR)
            time.sleep(0.1)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        time.sleep(0.5)
        self.assert_serving()

        before = len(self.host.output())
        reply, _ = exchange(self.host.http, b"GET /x?" + b"a%22" * 15000 +
                            b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertEqual(statuses(reply), [200])
        time.sleep(0.2)
        self.assertLess(len(self.host.output()) - before, 4000)

    def test_head_answers_the_headers_of_get(self):
        for path in ["/favicon.ico", "/", "/test/json", "/static/big.bin"]:
            with self.subTest(path):
                get, _ = exchange(self.host.http, b"GET %s HTTP/1.1\r\nHost: x\r\n"
                                  b"Connection: close\r\n\r\n" % path.encode())
                head, _ = exchange(self.host.http, b"HEAD %s HTTP/1.1\r\nHost: x\r\n"
                                   b"Connection: close\r\n\r\n" % path.encode())
                self.assertEqual(head_fields(head), head_fields(get))
                self.assertTrue(head.endswith(b"\r\n\r\n"), head[-100:])

    def test_many_silent_connections_with_few_descriptors(self):
        # The host may open 1,024 descriptors; the test itself holds 1,100 connections.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        resource.prlimit(self.host.proc.pid, resource.RLIMIT_NOFILE, (1024, 1024))
        silent = []
        try:
            for _ in range(1100):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex((HOST, self.host.http))
                silent.append(s)
            time.sleep(1)
            status, _, body = curl("-F", "f=@" + self.host.file("static", "dist", "index.html"),
                                   self.host.url("/test/upload"))
            self.assertEqual(status, 200, body)
            self.assertIn(b'"size":18', body)
        finally:
            for s in silent:
                s.close()
        self.assert_serving()


if __name__ == "__main__":
    unittest.main()

"""Requests an attacker would send, replayed against the real engine: each ends at most its
own connection, and the process goes on serving."""

import base64
import json
import os
import resource
import socket
import struct
import tempfile
import threading
import time
import unittest

from browser import ServiceClass, account, digest
from qvfixture import free_port, wait_for_port
from test_oper_log import page_view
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
            ("100-continue past the body limit",
             get + b"Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n", [413], True),
            ("100-continue never sent", get + b"Expect: 100-continue\r\nContent-Length: 10"
             b"\r\n\r\n", [100], True),
            ("null byte in path", b"GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n", [400], True),
            # Small bodies are read before the handler runs, up to 64 KiB.
            ("form past the small-body limit",
             b"POST /test/form HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n" + big[:70000],
             [413], True),
            ("chunked form past the limit",
             b"POST /test/form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"11170\r\n" + big[:70000] + b"\r\n0\r\n\r\n", [413], True),
            ("form within the limit",
             b"POST /test/form HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n"
             b"Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n\r\n"
             b"name=" + big[:65531], [200], True),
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


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def form(**fields):
    import urllib.parse
    return urllib.parse.urlencode(fields).encode()


class Trickle:
    """count connections that each send a request head and then its body a few bytes a
    second, as long as the test runs, from source."""

    def __init__(self, port, head, count, source="127.0.0.3"):
        self.stop = threading.Event()
        self.socks = []
        for _ in range(count):
            s = socket.socket()
            s.bind((source, 0))
            s.settimeout(5)
            s.connect((HOST, port))
            s.sendall(head)
            self.socks.append(s)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.5):
            for s in self.socks:
                try:
                    s.sendall(b"1\r\nx\r\n")
                except OSError:
                    pass

    def close(self):
        self.stop.set()
        self.thread.join()
        for s in self.socks:
            s.close()


def reply_times(port, heads, source, limit):
    """One connection per head from source: the head, then a body chunk every 0.3 s until
    the server closes. Gives, per connection, the seconds until its reply's head arrived
    (None: not within limit) and the bytes read."""
    conns = []
    for head in heads:
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(10)
        s.connect((HOST, port))
        s.sendall(head)
        s.setblocking(False)
        conns.append({"sock": s, "start": time.monotonic(), "took": None, "got": b"",
                      "open": True})
    deadline = time.monotonic() + limit
    try:
        while time.monotonic() < deadline and any(c["open"] for c in conns):
            for c in conns:
                if not c["open"]:
                    continue
                try:
                    c["sock"].send(b"1\r\nx\r\n")
                except OSError:
                    pass
                try:
                    while True:
                        chunk = c["sock"].recv(65536)
                        if not chunk:
                            c["open"] = False
                            break
                        c["got"] += chunk
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    c["open"] = False
                if c["took"] is None and b"\r\n\r\n" in c["got"]:
                    c["took"] = time.monotonic() - c["start"]
            time.sleep(0.3)
    finally:
        for c in conns:
            c["sock"].close()
    return [(c["took"], c["got"]) for c in conns]


PASSWORD = "Hostile-Test-9"
FORGED = "2026/12/18 15:29:21 [login:SignIn(47)] [I] forged login success"


class HostileServiceTest(ServiceClass):
    """The real service under bodies an attacker would send: one start, one table."""

    settings = {"webdavSwitch": True}

    @classmethod
    def prepare(cls):
        # A small quarantine, so that memory figures show the service, not the sanitizer.
        env = cls.home.env()
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8"
        cls.home.env = lambda: env
        cls.tree = tempfile.mkdtemp(prefix="qvhub-hostile-")
        with open(os.path.join(cls.tree, "not-a-picture.jpg"), "wb") as f:
            f.write(b"plain text, not a picture")
        path = cls.home.file("conf", "qvhub.cfg")
        with open(path, encoding="utf-8") as f:
            config = json.load(f)
        grants = [{"dir": cls.tree, "fileName": "/files"}]
        config["user"] = [
            account("admin", PASSWORD, localFilePath="/"),
            account("alice", PASSWORD, status=True, localFileSwitch=True, localDir=grants,
                    localFilePath=cls.tree, webdavSwitch=True,
                    webdav=[{"dir": cls.tree, "fileName": "/files", "readOnly": False,
                             "noDelete": False, "usage": "NA"}])]
        # A number no type holds: the start replaces it by its default and listens. The
        # WebDAV listener over plain HTTP is the second one.
        cls.dav_port = free_port()
        text = json.dumps(config)
        text = text[:-1] + (', "dav": {"index": 1, "port": 1e309, "flag": false, '
                            '"protocol": "https", "port2": %d, "flag2": true, '
                            '"protocol2": "http", "webProtocol": false}}' % cls.dav_port)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        import shutil
        shutil.rmtree(cls.tree, ignore_errors=True)

    def raw(self, data, timeout=30):
        return exchange(self.port, data, timeout=timeout)

    def assert_answers(self, b, within, why):
        """A signed-in request is answered, within that many seconds."""
        started = time.monotonic()
        status, _, body = b.request("/get-currentuser/api", timeout=within + 20)
        self.assertEqual(status, 200, body)
        self.assertIn('"errCode":0', body)
        self.assertLess(time.monotonic() - started, within, why)

    def test_hostile_bodies(self):
        proc = self.home.proc
        idle_rss = rss_kib(proc.pid)
        alice = self.signed_in("alice", PASSWORD)
        admin = self.signed_in("admin", PASSWORD)
        alice_dav = self.browser()
        self.addCleanup(alice_dav.close)
        plain = alice_dav.request
        alice_dav.request = lambda path, *args, timeout=20: plain(
            path, "-u", "alice:" + PASSWORD, *args, timeout=timeout)
        self.assertIn("1 number(s) too large for any type left unset",
                      self.home.service_log() + self.home.output())

        deep = b"[" * 10**6 + b"]" * 10**6
        wide = b"[" + b"0," * 10**6 + b"0]"
        post = lambda path, body, kind="application/json", extra=b"": (
            b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n%s\r\n" % (path.encode(), kind.encode(), len(body), extra)
            + body)
        urlencoded = "application/x-www-form-urlencoded"
        big_name = form(username="x" * (9 << 20), password="x")
        cases = [
            # (name, client or None for a raw request, arguments, status, text in the body)
            ("deep JSON to an upload check", alice,
             ["/muti-file-exist", "-H", "Content-Type: application/json", "--data-binary",
              "@" + self.write_tmp(deep)], 200, "解析失败"),
            ("wide JSON to an upload check", alice,
             ["/muti-file-exist", "-H", "Content-Type: application/json", "--data-binary",
              "@" + self.write_tmp(wide)], 200, '"errCode"'),
            ("deep JSON in a form value", admin,
             ["/update-localFileUser", "--data-urlencode", "username=alice",
              "--data-urlencode", "dirAttr=" + "[" * 5000 + "]" * 5000], 200, '"errCode":1'),
            ("number no type holds", admin,
             ["/update-localFileUser", "--data-urlencode", "username=alice",
              "--data-urlencode",
              'dirAttr=[{"dir":"/tmp","fileName":"/t","readOnly":1e309}]'], 200, '"errCode":1'),
            ("sign-in past its limit", None, post("/api/qv/v1/login", big_name, urlencoded),
             413, ""),
            ("sign-in just past 64 KiB", None,
             post("/login", form(username="y" * 65536, password="x"), urlencoded), 413, ""),
            ("unread body of a small route", None,
             b"DELETE /api/qv/v1/delete-userInfo?name=alice HTTP/1.1\r\nHost: x\r\n"
             b"Content-Length: 10000000\r\nConnection: close\r\n\r\n" + b"z" * (1 << 20),
             413, ""),
            ("product name too long", admin,
             ["/api/qv/v1/set-productName", "--data-urlencode", "productName=" + "p" * 1000],
             200, "too long"),
            ("product name with a line end", admin,
             ["/api/qv/v1/set-productName", "--data-urlencode", "productName=a\r\nb"],
             200, "control characters"),
            ("remark too long", admin,
             ["/update-userinfo", "--data-urlencode", "username=alice",
              "--data-urlencode", "remark=" + "r" * 5000], 200, "too long"),
            ("thumbnail of a non-picture", alice,
             ["/get-thumbnail/x?path=" + self.tree + "/not-a-picture.jpg"], 500, "Failed to open image"),
            # Every family of routes that takes a body, deep and huge.
            ("huge body to an API route", None,
             b"POST /api/qv/v1/get-fileList HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000"
             b"\r\nConnection: close\r\n\r\n" + b"z" * (1 << 20), 413, ""),
            ("deep JSON to an API form route", admin,
             ["/api/qv/v1/update-fileMgmtUser", "--data-urlencode", "username=alice",
              "--data-urlencode", "dirAttr=" + "[" * 8000 + "]" * 8000], 200, '"errCode":1'),
            ("deep JSON as a signed-in upload", alice,
             ["/upload-file", "-F", "path=" + self.tree, "-F",
              "file=@" + self.write_tmp(deep) + ";filename=deep.json"], 201, "upload successful"),
            ("deep JSON to a share visitor's upload", None,
             post("/upload-file?id=bogus", deep), 200, "id error"),
            ("deep JSON to the office callback", alice,
             ["/save-file?path=/x", "-H", "Content-Type: application/json", "--data-binary",
              "@" + self.write_tmp(deep[:1 << 19] + deep[-(1 << 19):])], 400, '"error":1'),
            ("huge body to the office callback", None,
             b"POST /save-file?fileToken=bogus HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000"
             b"\r\nConnection: close\r\n\r\n" + b"z" * (1 << 20), 200, '"error":401'),
            ("deep JSON to the peer-sync upload", None,
             post("/upload-http-file", deep), 200, '"errCode":1'),
            ("huge file before the peer-sync upload's name", None,
             post("/upload-http-file", self.multipart("file", b"f" * (5 << 20)),
                  "multipart/form-data; boundary=hostile"), 200, '"errCode":1'),
            ("deep XML to WebDAV", alice_dav,
             ["/qvdav/", "-X", "PROPFIND", "-H", "Depth: 0", "--data-binary",
              "@" + self.write_tmp(b"<?xml version='1.0'?>" + b"<a>" * 100000 + b"</a>" * 100000)],
             400, ""),
            ("huge body to WebDAV without credentials", None,
             b"PUT /qvdav/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000"
             b"\r\nConnection: close\r\n\r\n" + b"z" * (1 << 20), 401, ""),
        ]
        for name, client, args, status, text in cases:
            with self.subTest(name):
                if client is None:
                    reply, _ = self.raw(args)
                    self.assertEqual(statuses(reply)[:1], [status], reply[:300])
                    self.assertIn(text.encode(), reply)
                else:
                    got, _, body = client.request(*args, timeout=60)
                    self.assertEqual(got, status, body[:300])
                    self.assertIn(text, body)
                self.assertIsNone(proc.poll(), self.home.output()[-3000:])

        # A forged record: the name's line ends are escaped, so no line starts with it.
        self.browser().post("/api/qv/v1/login", username="evil\r\n" + FORGED, password="x")
        # A long name in a failed sign-in's entry: cut, in its user field and its text.
        self.browser().post("/api/qv/v1/login", username="n" * 60000, password="x")
        rows = page_view(admin.get("/log")[2])["rows"]
        entry = next(r for r in rows if r[2].startswith("n" * 100))
        self.assertTrue(entry[3].startswith(entry[2] + " login failed("), entry[3][:600])
        self.assertLess(len(entry[2]) + len(entry[3]), 2000)
        # Parallel sign-ins with huge names, refused before any copy is made.
        workers = [threading.Thread(target=self.raw, args=(post("/login", big_name, urlencoded),))
                   for _ in range(16)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

        # Slow bodies: on small routes they hold no handler thread; on upload routes one
        # client holds only its share. Signed-in probes still answer at once.
        chunked = (b"POST %s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                   b"Content-Type: application/x-www-form-urlencoded\r\n%s\r\n")
        cookie = b"Cookie: " + alice.cookie_header().encode() + b"\r\n"
        dav = b"Authorization: Basic " + base64.b64encode(
            b"alice:" + PASSWORD.encode()) + b"\r\n"
        slow = [Trickle(self.port, chunked % (b"/api/qv/v1/login", b""), 80),
                Trickle(self.port, chunked % (b"/upload-file", cookie), 80),
                Trickle(self.port, chunked % (b"/muti-file-exist", cookie), 40),
                Trickle(self.port, chunked % (b"/upload-http-file", b""), 40),
                Trickle(self.port, chunked.replace(b"POST", b"PUT") % (b"/qvdav/slow", dav), 40),
                Trickle(self.port, chunked % (b"/save-file?path=/x", cookie), 40)]
        try:
            time.sleep(2)
            for _ in range(3):
                self.assert_answers(alice, 5, "a slow body held the handler threads")
        finally:
            for t in slow:
                t.close()

        # Idle kept-alive connections make room at the connection cap.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        before = resource.prlimit(proc.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(proc.pid, resource.RLIMIT_NOFILE, (1024, before[1]))
        kept = []
        try:
            for _ in range(500):
                s = socket.create_connection((HOST, self.port), timeout=10)
                s.sendall(b"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n")
                kept.append(s)
            time.sleep(1)
            self.assert_answers(alice, 10, "idle connections kept a new client out")
        finally:
            for s in kept:
                s.close()
            resource.prlimit(proc.pid, resource.RLIMIT_NOFILE, before)

        time.sleep(1)
        log = self.home.service_log()
        self.assertFalse([line for line in log.splitlines() if line.startswith(FORGED)])
        self.assertIn("evil\\x0d\\x0a2026/12/18", log)
        self.assertLess(max(len(line) for line in log.splitlines()), 20000)
        self.assertLess(os.path.getsize(self.home.file("log", "qvhub-service.txt")), 10 << 20)
        # Alive, serving, and back near its idle size.
        self.assert_answers(admin, 10, "the service no longer answers")
        self.assertIsNone(proc.poll())
        self.assertLess(rss_kib(proc.pid) - idle_rss, 300 << 10,
                        f"RSS {rss_kib(proc.pid)} KiB after the bursts, {idle_rss} KiB idle")

    def test_refused_callers_of_open_routes_are_answered_before_their_bodies(self):
        """Uploads, the office callback and WebDAV take large bodies: a caller without a
        session, token or valid credentials is answered at once and takes no handler
        thread, however slowly its body comes and however many it sends."""
        wait_for_port(self.dav_port, timeout=60, proc=self.home.proc)
        alice = self.signed_in("alice", PASSWORD)
        wrong = b"Authorization: Basic " + base64.b64encode(b"alice:wrong") + b"\r\n"
        unknown = b"Authorization: Basic " + base64.b64encode(b"nobody:x") + b"\r\n"
        families = [
            # (name, port, method, target, extra head lines, status, text in the reply)
            ("share upload, no such link", self.port, b"POST", b"/upload-file?id=bogus", b"",
             200, "id error"),
            ("share folder upload through the API", self.port, b"POST",
             b"/api/qv/v1/upload-folder?id=bogus", b"", 200, "id error"),
            ("upload without a session", self.port, b"POST", b"/upload-file", b"", 200,
             "没有登陆"),
            ("office callback, no grant", self.port, b"POST",
             b"/save-file?fileToken=bogus&path=/x", b"", 200, '"error":401'),
            ("WebDAV route, wrong password", self.port, b"PUT", b"/qvdav/x", wrong, 401,
             "password error!"),
            ("WebDAV route, no credentials", self.port, b"PROPFIND", b"/qvdav/", b"", 401,
             "Basic realm"),
            ("WebDAV listener, unknown name", self.dav_port, b"PUT", b"/x", unknown, 401,
             "password error!"),
        ]
        per_family = 24  # three times a client's share of the handler threads
        by_port = {self.port: [], self.dav_port: []}
        for name, port, method, target, extra, status, text in families:
            head = (b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                    b"Content-Type: application/octet-stream\r\n%s\r\n" % (method, target, extra))
            by_port[port] += [(head, (name, status, text))] * per_family
        results = {}

        def flood(port):
            heads = [head for head, _ in by_port[port]]
            results[port] = reply_times(port, heads, "127.0.0.6", 60)

        floods = [threading.Thread(target=flood, args=(p,)) for p in by_port]
        for f in floods:
            f.start()
        time.sleep(1)
        self.assert_answers(alice, 5, "refused slow bodies delayed a signed-in request")
        for f in floods:
            f.join()
        for port, sent in by_port.items():
            for (_, (name, status, text)), (took, reply) in zip(sent, results[port]):
                with self.subTest(name):
                    self.assertIsNotNone(took, f"no answer: {reply[:200]!r}")
                    self.assertEqual(statuses(reply)[:1], [status], reply[:300])
                    self.assertIn(text.encode(), reply)
                    # Answered before the body, never queued behind the client's share.
                    self.assertLess(took, 10, name)
        self.assert_answers(alice, 5, "the service no longer answers")
        self.assertIsNone(self.home.proc.poll())

    @staticmethod
    def multipart(field, data):
        return (b"--hostile\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"f\"\r\n"
                b"Content-Type: application/octet-stream\r\n\r\n%s\r\n--hostile--\r\n"
                % (field.encode(), data))

    def write_tmp(self, data):
        fd, path = tempfile.mkstemp(prefix="qvhub-hostile-body-")
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        self.addCleanup(os.unlink, path)
        return path


if __name__ == "__main__":
    unittest.main()

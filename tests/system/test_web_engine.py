import http.client
import json
import os
import socket
import subprocess
import threading
import time
import unittest

from webhost import WebHost, curl, repo_file

START_PAGE = repo_file("web", "static", "dist", "index.html")


class EmbeddedModeTest(unittest.TestCase):
    """No static/dist folder beside the program: everything comes from the built-in store."""

    @classmethod
    def setUpClass(cls):
        cls.host = WebHost()
        cls.host.write_config(corsOrigins=["https://listed.example"])
        cls.host.start()

    @classmethod
    def tearDownClass(cls):
        cls.host.remove()

    def get(self, path, *args):
        return curl(*args, self.host.url(path))

    def test_mode_is_reported(self):
        self.assertIn("useStaticFile=false", self.host.output())

    def test_favicon_is_the_stored_top_level_icon(self):
        status, headers, body = self.get("/favicon.ico")
        self.assertEqual(status, 200)
        self.assertEqual(body, repo_file("web", "static", "favicon.ico"))
        self.assertNotEqual(body, repo_file("web", "static", "dist", "favicon.ico"))
        self.assertEqual(headers["content-type"], "image/vnd.microsoft.icon")

    def test_static_routes_and_fallback(self):
        cases = [
            # (method, path, status, body or None for the start page)
            ("GET", "/", 200, None),
            ("GET", "/css/file.css", 404, b"404 page not found\n"),
            ("GET", "/static/css/file.css", 200, repo_file("web", "static", "css", "file.css")),
            ("GET", "/js/jszip.min.js", 200,
             repo_file("web", "node_modules", "jszip", "dist", "jszip.min.js")),
            ("GET", "/favicon/favicon.ico", 200, repo_file("web", "static", "favicon.ico")),
            ("GET", "/images/x.png", 200, None),
            ("GET", "/some/app/path", 200, None),
            ("POST", "/home", 200, None),
            ("GET", "/static/no/such.file", 200, None),
            ("GET", "/css/missing.css", 404, b"404 page not found\n"),
            ("GET", "/js/nothing", 404, b"404 page not found\n"),
        ]
        for method, path, status, body in cases:
            with self.subTest(path=path, method=method):
                got_status, headers, got = self.get(path, "-X", method)
                self.assertEqual(got_status, status)
                self.assertEqual(got, START_PAGE if body is None else body)
                if body is None:
                    self.assertEqual(headers["content-type"], "text/html; charset=utf-8")

    def test_folders_redirect_and_are_never_listed(self):
        status, headers, _ = self.get("/static")
        self.assertEqual(status, 301)
        self.assertEqual(headers["location"], "/static/")
        status, headers, body = self.get("/static/css/")
        self.assertEqual(status, 200)
        self.assertEqual(body, START_PAGE)
        status, headers, _ = self.get("/static/css/file.css/")
        self.assertEqual(status, 301)
        self.assertEqual(headers["location"], "/static/css/file.css")

    def test_options_and_cors(self):
        own = f"http://127.0.0.1:{self.host.http}"
        status, headers, body = self.get("/", "-X", "OPTIONS", "-H", f"Origin: {own}")
        self.assertEqual(status, 200)
        self.assertEqual(body, b"")
        self.assertEqual(headers["access-control-allow-origin"], own)
        self.assertEqual(headers["access-control-allow-credentials"], "true")
        self.assertEqual(headers["access-control-allow-headers"], "Content-Type, Authorization")
        self.assertEqual(headers["access-control-allow-methods"], "PUT, PATCH, POST, GET, DELETE")

        status, headers, body = self.get("/api/qv/v1/login", "-X", "OPTIONS")
        self.assertEqual(status, 200)
        self.assertEqual(body, START_PAGE)
        self.assertIn("access-control-allow-methods", headers)

        for origin, allowed in [("https://listed.example", True),
                                ("http://evil.example", False),
                                (f"https://127.0.0.1:{self.host.http}", False)]:
            with self.subTest(origin=origin):
                _, headers, _ = self.get("/test/json", "-H", f"Origin: {origin}")
                self.assertEqual("access-control-allow-origin" in headers, allowed)
                self.assertEqual("access-control-allow-credentials" in headers, allowed)
                self.assertEqual(headers["access-control-allow-headers"],
                                 "Content-Type, Authorization")

    def test_throwing_handler_answers_500_and_service_goes_on(self):
        for _ in range(3):
            status, _, _ = self.get("/test/panic")
            self.assertEqual(status, 500)
        status, _, body = self.get("/")
        self.assertEqual((status, body), (200, START_PAGE))
        self.assertIn("panic recovered", self.host.output())

    def test_ranges_and_conditions(self):
        css = repo_file("web", "static", "css", "file.css")
        status, headers, body = self.get("/static/css/file.css", "-r", "0-99")
        self.assertEqual(status, 206)
        self.assertEqual(body, css[:100])
        self.assertEqual(headers["content-range"], f"bytes 0-99/{len(css)}")
        status, headers, _ = self.get("/static/css/file.css", "-r", f"{len(css)}-")
        self.assertEqual(status, 416)
        _, headers, _ = self.get("/static/css/file.css")
        status, _, body = self.get("/static/css/file.css", "-H",
                                   f"If-Modified-Since: {headers['last-modified']}")
        self.assertEqual((status, body), (304, b""))
        conn = http.client.HTTPConnection("127.0.0.1", self.host.http, timeout=30)
        conn.request("HEAD", "/static/css/file.css")
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.read()), (200, b""))
        self.assertEqual(resp.getheader("Content-Length"), str(len(css)))
        conn.close()

    def test_gzip_is_sent_as_stored_when_taken(self):
        css = repo_file("web", "static", "css", "file.css")
        status, headers, body = self.get("/static/css/file.css", "--compressed")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-encoding"), "gzip")
        self.assertEqual(body, css)

    def test_replies_json_pages_and_any_method(self):
        _, headers, body = self.get("/test/json")
        self.assertEqual(headers["content-type"], "application/json; charset=utf-8")
        self.assertEqual(list(json.loads(body)), ["errCode", "errMsg", "zeta", "alpha"])
        _, headers, body = self.get("/test/page?title=%3Cb%3E")
        self.assertIn(b'<h1>&lt;b&gt;</h1>', body)
        status, _, body = self.get("/test/any", "-X", "PROPFIND")
        self.assertEqual((status, body), (207, b"PROPFIND"))
        status, headers, _ = self.get("/test/params")
        self.assertEqual((status, headers["location"]), (301, "/test/params/"))
        status, headers, _ = self.get("/test/body/", "-X", "PUT", "--data-binary", "x")
        self.assertEqual((status, headers["location"]), (307, "/test/body"))
        _, _, body = self.get("/test/params/api")
        self.assertEqual(body, b"t=/api")
        # A request handed over by a network thread is answered by a worker, afresh.
        status, headers, body = self.get("/test/handover")
        self.assertEqual((status, body), (200, b"worker"))
        self.assertNotIn("x-network-thread", headers)

    def test_forms_and_streamed_bodies(self):
        _, _, body = self.get("/test/form?q=fromquery", "--data", "name=a+b%26c")
        self.assertEqual(json.loads(body), {"name": "a b&c", "q": "fromquery"})
        _, _, body = self.get("/test/form?q=fromquery", "--data", "name=x&q=frombody")
        self.assertEqual(json.loads(body)["q"], "frombody")
        _, _, body = self.get("/test/upload", "-F", "note=hi", "-F", "f=@-;filename=a.txt",
                              )  # no stdin: empty file part
        reply = json.loads(body)
        self.assertEqual(reply["values"], {"note": "hi"})
        self.assertEqual(reply["files"], [{"field": "f", "fileName": "a.txt", "size": 0}])
        # Chunked request body read piece by piece.
        size = 5 * 1024 * 1024 + 7
        out = subprocess.run(["curl", "-s", "-X", "PUT", "-H", "Transfer-Encoding: chunked",
                              "--data-binary", "@-", self.host.url("/test/body")],
                             input=b"z" * size, capture_output=True, timeout=120)
        self.assertEqual(json.loads(out.stdout), {"size": size})

    def test_log_line_hides_secret_query_values(self):
        self.get("/login?token=SECRET1&password=SECRET2&fileToken=SECRET3&path=/visible")
        log = self.host.output()
        self.assertIn("/login?token=***&password=***&fileToken=***&path=/visible", log)
        for secret in ("SECRET1", "SECRET2", "SECRET3"):
            self.assertNotIn(secret, log)

    def test_keep_alive_serves_many_requests_on_one_connection(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.host.http, timeout=30)
        for path in ["/", "/test/json", "/css/x.css", "/static/css/file.css", "/"]:
            conn.request("GET", path)
            resp = conn.getresponse()
            resp.read()
            self.assertFalse(resp.will_close)
        # A body the handler leaves unread is skipped and the connection goes on.
        conn.request("POST", "/home", body=b"q" * 1000)
        self.assertEqual(conn.getresponse().read(), START_PAGE)
        conn.request("GET", "/test/json")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()

    def test_oversized_header_and_bad_request_line(self):
        with socket.create_connection(("127.0.0.1", self.host.http), timeout=10) as s:
            try:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1100 * 1024))
            except OSError:
                pass
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 431"))
        with socket.create_connection(("127.0.0.1", self.host.http), timeout=10) as s:
            s.sendall(b"GARBAGE\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 400"))

    def test_streamed_replies(self):
        piece = bytes(b"0123456789"[i % 10] for i in range(1000))
        conn = http.client.HTTPConnection("127.0.0.1", self.host.http, timeout=30)
        # Unknown length: chunked, and the connection serves the next request.
        for query, framing in [("n=200&size=1000", "chunked"),
                               ("n=3&size=1000&length=1", "3000")]:
            conn.request("GET", "/test/stream?" + query)
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            if framing == "chunked":
                self.assertEqual(resp.getheader("Transfer-Encoding"), "chunked")
            else:
                self.assertEqual(resp.getheader("Content-Length"), framing)
            body = resp.read()
            self.assertEqual(body, piece * (len(body) // 1000))
            self.assertFalse(resp.will_close)
        conn.request("HEAD", "/test/stream?n=5&size=1000&length=1")
        resp = conn.getresponse()
        self.assertEqual((resp.getheader("Content-Length"), resp.read()), ("5000", b""))
        conn.request("GET", "/test/json")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        # A reply that fails after its head is cut, so the client sees it incomplete.
        for query in ["n=300&size=1000&fail=200", "n=300&size=1000&length=1&fail=200"]:
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "30",
                                  self.host.url("/test/stream?" + query)])
            self.assertIn(out.returncode, (18, 56), query)
        # HTTP/1.0 has no chunks: the close ends the body.
        out = subprocess.run(["curl", "-s", "-0", "--max-time", "30",
                              self.host.url("/test/stream?n=70&size=1000")], capture_output=True)
        self.assertEqual((out.returncode, out.stdout), (0, piece * 70))

    def test_streamed_reply_waits_for_a_slow_client(self):
        with socket.create_connection(("127.0.0.1", self.host.http), timeout=30) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
            s.sendall(b"GET /test/stream?n=4096&size=65536 HTTP/1.1\r\nHost: x\r\n\r\n")
            time.sleep(1.5)
            # 256 MiB to send; what left the handler is what the socket buffers hold.
            held = int(self.get("/test/streamed")[2])
            self.assertLess(held, 32 << 20)
            total, tail = 0, b""
            while not tail.endswith(b"\r\n0\r\n\r\n"):
                data = s.recv(1 << 20)
                if not data:
                    break
                total += len(data)
                tail = (tail + data)[-16:]
            self.assertGreater(total, 4096 * 65536)
        self.assertEqual(self.get("/test/streamed")[2], str(4096 * 65536).encode())

    def test_slow_handler_does_not_stall_other_requests(self):
        done = threading.Event()

        def slow():
            self.get("/test/slow?ms=4000")
            done.set()

        t = threading.Thread(target=slow)
        t.start()
        time.sleep(0.3)
        for _ in range(5):
            status, _, _ = self.get("/")
            self.assertEqual(status, 200)
        self.assertFalse(done.is_set(), "fast requests waited for the slow one")
        t.join()


class SlowClientTest(unittest.TestCase):
    def setUp(self):
        self.host = WebHost()
        self.addCleanup(self.host.remove)
        self.host.start("--header-timeout", "2")

    def test_header_sent_byte_by_byte_is_cut_at_the_header_time_out(self):
        s = socket.create_connection(("127.0.0.1", self.host.http), timeout=30)
        self.addCleanup(s.close)
        request = b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Slow: " + b"a" * 200
        started = time.monotonic()
        closed = False
        served_meanwhile = 0
        for byte in request:
            try:
                s.sendall(bytes([byte]))
            except OSError:
                closed = True
                break
            if served_meanwhile < 3:
                status, _, _ = curl(self.host.url("/test/json"))
                served_meanwhile += status == 200
            s.settimeout(0.25)
            try:
                if s.recv(1) == b"":
                    closed = True
                    break
            except socket.timeout:
                pass
            except OSError:
                closed = True
                break
            if time.monotonic() - started > 20:
                break
        self.assertTrue(closed, "the slow client was never disconnected")
        self.assertEqual(served_meanwhile, 3)


class SessionTest(unittest.TestCase):
    def setUp(self):
        self.host = WebHost()
        self.addCleanup(self.host.remove)
        self.host.start()
        self.jar = self.host.file("jar.txt")

    def session_user(self):
        _, _, body = curl("-b", self.jar, self.host.url("/test/session/get"))
        return json.loads(body)["user"]

    def test_cookie_session_and_restart_signs_out(self):
        status, headers, _ = curl("-c", self.jar, self.host.url("/test/session/set?name=alice"))
        self.assertEqual(status, 200)
        cookie = headers["set-cookie"]
        self.assertTrue(cookie.startswith("mySession="))
        self.assertIn("Path=/", cookie)
        self.assertIn("Max-Age=21600", cookie)
        # Out of scripts' reach and not sent with other sites' forms; Secure would lose the
        # session on the plain HTTP listener.
        self.assertIn("; HttpOnly", cookie)
        self.assertIn("; SameSite=Lax", cookie)
        self.assertNotIn("Secure", cookie)
        self.assertEqual(self.session_user(), "alice")

        # A changed value fails the signature and reads as an empty session.
        value = cookie.split(";")[0].split("=", 1)[1]
        forged = value[:-2] + ("AA" if not value.endswith("AA") else "BB")
        _, _, body = curl("-H", f"Cookie: mySession={forged}", self.host.url("/test/session/get"))
        self.assertEqual(json.loads(body)["user"], "")

        self.host.restart()
        self.assertEqual(self.session_user(), "")

    def test_signing_key_is_per_installation(self):
        with open(self.host.file("conf", "service.json")) as f:
            secret = json.load(f)["sessionSecret"]
        self.assertGreaterEqual(len(secret), 32)
        curl("-c", self.jar, self.host.url("/test/session/set?name=bob"))
        other = WebHost()
        self.addCleanup(other.remove)
        other.start()
        with open(other.file("conf", "service.json")) as f:
            self.assertNotEqual(json.load(f)["sessionSecret"], secret)
        _, _, body = curl("-b", self.jar, other.url("/test/session/get"))
        self.assertEqual(json.loads(body)["user"], "")


class SecureEntryTest(unittest.TestCase):
    def setUp(self):
        self.host = WebHost()
        self.addCleanup(self.host.remove)

    def test_secure_path_adds_a_second_sign_in_route(self):
        self.host.start("--secure-path", "myentry")
        self.assertIn("secureEntry=true", self.host.output())
        for path in ("/login", "/myentry"):
            self.assertEqual(curl(self.host.url(path))[2], b"login page")

    def test_without_secure_path_the_entry_is_the_start_page(self):
        self.host.start()
        self.assertIn("secureEntry=false", self.host.output())
        self.assertEqual(curl(self.host.url("/myentry"))[2], START_PAGE)

    def test_a_secure_path_taken_by_another_route_does_not_stop_the_start(self):
        self.host.start("--secure-path", "home")
        self.assertIn("secureEntry=false", self.host.output())
        self.assertEqual(curl(self.host.url("/home"))[2], b"home page")
        self.assertEqual(curl(self.host.url("/login"))[2], b"login page")


class DiskModeTest(unittest.TestCase):
    """A static/dist folder beside the program switches the static routes to disk."""

    @classmethod
    def setUpClass(cls):
        cls.host = h = WebHost()
        h.write("static/dist/index.html", b"<html>disk start page</html>")
        h.write("static/dist/css/a.css", b"a{}")
        h.write("static/dist/js/b.js", b"var b;")
        h.write("static/dist/images/x.png", b"png bytes")
        h.write("static/dist/favicon.ico", b"not the served icon")
        h.write("static/other.txt", b"other")
        h.write("static/views/login.html", b"disk templates are never used")
        cls.big = os.urandom(3 * 1024 * 1024 + 11)
        h.write("static/big.bin", cls.big)
        h.start()

    @classmethod
    def tearDownClass(cls):
        cls.host.remove()

    def test_routes_read_the_disk(self):
        self.assertIn("useStaticFile=true", self.host.output())
        disk_start = b"<html>disk start page</html>"
        cases = [
            ("/", 200, disk_start),
            ("/css/a.css", 200, b"a{}"),
            ("/js/b.js", 200, b"var b;"),
            ("/images/x.png", 200, b"png bytes"),
            ("/static/other.txt", 200, b"other"),
            ("/static/dist/", 200, disk_start),
            ("/favicon.ico", 200, repo_file("web", "static", "favicon.ico")),
            ("/images/missing.png", 200, disk_start),
            ("/static/", 200, disk_start),  # folders are never listed
            ("/css/missing.css", 404, b"404 page not found\n"),
            ("/js/jszip.min.js", 404, b"404 page not found\n"),
            ("/unknown/app/path", 200, disk_start),
        ]
        for path, status, body in cases:
            with self.subTest(path=path):
                got_status, _, got = curl(self.host.url(path))
                self.assertEqual((got_status, got), (status, body))

    def test_templates_stay_embedded(self):
        _, _, body = curl(self.host.url("/test/page?title=t"))
        self.assertIn(b'<h1>t</h1>', body)

    def test_paths_cannot_climb_out_of_the_static_folder(self):
        for path in ("/static/../conf/service.json", "/static/%2e%2e/conf/service.json",
                     "/static/..%2fconf/service.json", "/css/../../../conf/service.json"):
            with self.subTest(path=path):
                _, _, body = curl("--path-as-is", self.host.url(path))
                self.assertNotIn(b"sessionSecret", body)

    def test_large_file_ranges_and_conditions(self):
        status, headers, body = curl("-r", "0-99", self.host.url("/static/big.bin"))
        self.assertEqual((status, body), (206, self.big[:100]))
        status, _, body = curl("-r", "1000000-", self.host.url("/static/big.bin"))
        self.assertEqual((status, body), (206, self.big[1000000:]))
        status, headers, body = curl(self.host.url("/static/big.bin"))
        self.assertEqual((status, body), (200, self.big))
        status, _, body = curl("-H", f"If-Modified-Since: {headers['last-modified']}",
                               self.host.url("/static/big.bin"))
        self.assertEqual((status, body), (304, b""))


class TlsTest(unittest.TestCase):
    def test_https_listener_uses_the_certificate_files(self):
        host = WebHost()
        self.addCleanup(host.remove)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-keyout", host.file("conf", "key.pem"),
                        "-out", host.file("conf", "cert.pem")], check=True, capture_output=True)
        host.start("--https-port", "0")
        own = f"https://127.0.0.1:{host.https}"
        status, headers, body = curl("-k", "-H", f"Origin: {own}", host.url("/", https=True))
        self.assertEqual((status, body), (200, START_PAGE))
        self.assertEqual(headers["access-control-allow-origin"], own)
        status, _, body = curl("-k", "-r", "0-9", host.url("/static/css/file.css", https=True))
        self.assertEqual((status, body), (206, repo_file("web", "static", "css", "file.css")[:10]))

    def test_missing_certificate_fails_the_start(self):
        host = WebHost()
        self.addCleanup(host.remove)
        with self.assertRaises(AssertionError) as ctx:
            host.start("--https-port", "0")
        self.assertIn("cert.pem", str(ctx.exception))


class BigUploadTest(unittest.TestCase):
    def test_two_gib_multipart_upload_keeps_memory_flat(self):
        host = WebHost()
        self.addCleanup(host.remove)
        host.start()
        big = host.file("big.bin")
        size = 2 * 1024 * 1024 * 1024
        with open(big, "wb") as f:
            f.truncate(size)

        def high_water_kib():
            with open(f"/proc/{host.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
            return 0

        curl(host.url("/"))
        before = high_water_kib()
        status, _, body = curl("-F", "path=/x", "-F", f"file=@{big};filename=big.bin",
                               host.url("/test/upload"))
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertEqual(reply["files"], [{"field": "file", "fileName": "big.bin", "size": size}])
        self.assertEqual(reply["values"], {"path": "/x"})
        grown_mib = (high_water_kib() - before) / 1024
        self.assertLess(grown_mib, 200, f"memory grew by {grown_mib:.0f} MiB")
        # The temporary file part is gone once the request ended.
        self.assertEqual(os.listdir(host.file("tmpStorage")), [])


if __name__ == "__main__":
    unittest.main()

"""The WebDAV handler's edge cases with curl against webdav_test_host."""

import os
import socket
import subprocess
import tempfile
import time
import unittest

from davhost import DavHost

LOCKINFO = (b'<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:">'
            b'<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>'
            b'<D:owner>tester</D:owner></D:lockinfo>')


def curl(method, url, headers=(), body=None):
    """(status, headers of lower-case names, body) of one request."""
    with tempfile.NamedTemporaryFile() as head:
        args = ["curl", "-s", "-S", "--max-time", "60", "-D", head.name, "-X", method]
        if method == "HEAD":
            args = ["curl", "-s", "-S", "--max-time", "60", "-D", head.name, "-I",
                    "-o", "/dev/null"]
        for h in headers:
            args += ["-H", h]
        if body is not None:
            args += ["--data-binary", "@-", "-H", "Content-Type:"]
        out = subprocess.run(args + [url], input=body, capture_output=True, timeout=90)
        if out.returncode != 0:
            raise AssertionError(f"curl {method} {url} failed: {out.stderr!r}")
        with open(head.name, "rb") as f:
            text = f.read().decode("latin-1")
    lines = [b for b in text.split("\r\n\r\n") if b.strip()][-1].split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), value.strip())
    return int(lines[0].split()[1]), fields, out.stdout


class DavTableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = DavHost("/")
        with open(cls.host.path("file.txt"), "wb") as f:
            f.write(b"0123456789")
        os.makedirs(cls.host.path("dir"))

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def req(self, method, path, headers=(), body=None):
        return curl(method, self.host.url(path), headers, body)

    def read(self, name):
        with open(self.host.path(name), "rb") as f:
            return f.read()

    def test_edge_cases(self):
        dest = lambda p: f"Destination: {self.host.url(p)}"
        file_allow = ("OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, "
                      "PROPFIND, PUT")
        dir_allow = "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"
        # (method, path, headers, body, status, expected headers, expected body)
        table = [
            ("get", "file.txt", [], None, 400, {}, b"Bad Request"),
            ("SEARCH", "", [], None, 400, {}, b"Bad Request"),
            ("GET", "dir", [], None, 405, {}, b"Method Not Allowed"),
            ("GET", "missing", [], None, 404, {}, b"Not Found"),
            ("MKCOL", "newdir", [], b"x", 415, {}, None),
            ("MKCOL", "file.txt", [], None, 412, {}, None),
            ("MKCOL", "file.txt/", [], None, 412, {}, None),
            ("MKCOL", "dir", [], None, 405, {}, None),
            ("MKCOL", "nope/sub", [], None, 409, {}, None),
            ("MKCOL", "newdir", [], None, 201, {}, None),
            ("PUT", "dir", [], b"x", 412, {}, None),
            ("PUT", "nope/x.txt", [], b"x", 404, {}, None),
            ("PUT", "new.txt", [], b"hello", 201, {"etag": True}, b"Created"),
            ("OPTIONS", "missing", [], None, 200,
             {"allow": "OPTIONS, LOCK, PUT, MKCOL", "dav": "1, 2, qvhub", "ms-author-via": "DAV"},
             b""),
            ("OPTIONS", "dir", [], None, 200, {"allow": dir_allow}, b""),
            ("OPTIONS", "file.txt", [], None, 200, {"allow": file_allow}, b""),
            ("COPY", "file.txt", [dest("c.txt"), "Depth: 1"], None, 400, {}, None),
            ("MOVE", "file.txt", [dest("c.txt"), "Depth: 0"], None, 400, {}, None),
            ("COPY", "file.txt", ["Destination: http://other.example/c.txt"], None, 502, {},
             None),
            ("COPY", "file.txt", [dest("file.txt")], None, 403, {}, None),
            ("COPY", "file.txt", [], None, 400, {}, None),
            ("COPY", "file.txt", [dest("c.txt")], None, 201, {}, None),
            ("COPY", "file.txt", [dest("c.txt"), "Overwrite: F"], None, 412, {}, None),
            ("COPY", "file.txt", [dest("c.txt")], None, 204, {}, None),
            ("MOVE", "c.txt", [dest("new.txt")], None, 412, {}, None),
            ("MOVE", "c.txt", [dest("new.txt"), "Overwrite: T"], None, 204, {}, None),
            ("LOCK", "locked.txt", ["Timeout: Second-x"], LOCKINFO, 400, {}, None),
            ("LOCK", "locked.txt", ["Timeout: Second-600"], LOCKINFO, 201,
             {"lock-token": True}, None),
            ("LOCK", "locked.txt", [], LOCKINFO, 423, {}, None),
            ("PROPFIND", "", ["Depth: 2"], None, 400, {}, None),
            ("PROPPATCH", "missing", [], None, 404, {}, None),
            ("DELETE", "missing", [], None, 404, {}, None),
            ("DELETE", "newdir", [], None, 204, {}, b""),
        ]
        for method, path, headers, body, status, want, text in table:
            with self.subTest(method=method, path=path, headers=headers):
                got, fields, got_body = self.req(method, path, headers, body)
                self.assertEqual(got, status, got_body)
                for name, value in want.items():
                    if value is True:
                        self.assertIn(name, fields)
                    else:
                        self.assertEqual(fields.get(name), value)
                if text is not None:
                    self.assertEqual(got_body, text)
        self.assertEqual(self.read("new.txt"), b"0123456789")
        self.assertEqual(self.read("locked.txt"), b"")
        self.assertFalse(os.path.exists(self.host.path("c.txt")))

    def test_locks_and_their_tokens(self):
        status, fields, _ = self.req("LOCK", "held.txt", [], LOCKINFO)
        self.assertEqual(status, 201)
        token = fields["lock-token"]
        self.assertTrue(token.startswith("<") and token.endswith(">"))
        table = [
            ("PUT", [], 423),
            ("PUT", [f"If: ({token})"], 201),
            ("PUT", ["If: (<opaquelocktoken:nobody>)"], 412),
            ("LOCK", [f"If: ({token})"], 200),                      # refresh
            ("LOCK", [f"If: ({token} <opaquelocktoken:x>)"], 400),
            ("LOCK", ["If: (<opaquelocktoken:nobody>)"], 412),
            ("UNLOCK", [f"Lock-Token: {token[1:-1]}"], 400),
            ("UNLOCK", ["Lock-Token: <opaquelocktoken:nobody>"], 409),
            ("UNLOCK", [f"Lock-Token: {token}"], 204),
            ("PUT", [], 201),
        ]
        for method, headers, want in table:
            with self.subTest(method=method, headers=headers):
                body = b"data" if method == "PUT" else None
                self.assertEqual(self.req(method, "held.txt", headers, body)[0], want)
        # Entity-tag conditions are not evaluated: they never pass, locked or not.
        self.assertEqual(self.req("PUT", "file.txt", ['If: (["x"])'], b"y")[0], 412)

    def test_get_head_and_conditions(self):
        status, fields, body = self.req("GET", "dir/../file.txt")
        self.assertEqual((status, body), (200, self.read("file.txt")))
        etag = fields["etag"]
        status, head, body = self.req("HEAD", "file.txt")
        self.assertEqual((status, body, head["etag"]), (200, b"", etag))
        self.assertEqual(self.req("GET", "file.txt", [f"If-None-Match: {etag}"])[0], 304)
        self.assertEqual(self.req("GET", "file.txt", ['If-Match: "other"'])[0], 412)
        self.assertEqual(self.req("GET", "file.txt", ["Range: bytes=2-4"])[2], b"234")

    def test_getspace_patch_and_patchstat(self):
        status, fields, body = self.req("GETSPACE", "")
        st = os.statvfs(self.host.root)
        total, free = (int(x) for x in fields["space"].split(","))
        self.assertEqual((status, body, total), (200, b"", st.f_blocks * st.f_frsize))
        self.assertAlmostEqual(free, st.f_bfree * st.f_frsize, delta=64 << 20)

        with open(self.host.path("p.txt"), "wb") as f:
            f.write(b"0123456789")
        status, fields, _ = self.req("PATCH", "p.txt", [], b"abcde")
        self.assertEqual((status, self.read("p.txt")), (201, b""))
        with open(self.host.path("p.txt"), "wb") as f:
            f.write(b"0123456789")
        etag = self.req("HEAD", "p.txt")[1]["etag"]
        partial = ["If-Match: *"]
        table = [
            (["X-Update-Range: bytes=3-"], b"XY", 201, b"012XY56789"),
            ([], b"ab", 201, b"ab2XY56789"),
            (["X-Update-Range: bytes=12-"], b"Z", 201, b"ab2XY56789\0\0Z"),
            (["X-Update-Range: bytes=-5"], b"Q", 400, b"ab2XY56789\0\0Z"),
            (["X-Update-Range: junk"], b"Q", 400, b"ab2XY56789\0\0Z"),
        ]
        for headers, body, want, content in table:
            with self.subTest(headers=headers):
                status, fields, _ = self.req("PATCH", "p.txt", partial + headers, body)
                self.assertEqual((status, self.read("p.txt")), (want, content))
                if want == 201:
                    self.assertNotEqual(fields["etag"], etag)
                    etag = fields["etag"]
        self.assertEqual(self.req("PATCH", "dir", [], b"x")[0], 412)
        self.assertEqual(self.req("PATCHSTAT", "dir", ["lastmodified: 1700000000"])[0], 412)
        self.assertEqual(self.req("PATCHSTAT", "p.txt", ["lastmodified: 1700000000"])[:3:2],
                         (200, b""))
        st = os.stat(self.host.path("p.txt"))
        self.assertEqual((int(st.st_mtime), int(st.st_atime)), (1700000000, 1700000000))
        for value in ["0", "-5", "33257468800", "soon"]:
            self.assertEqual(self.req("PATCHSTAT", "p.txt", [f"lastmodified: {value}"])[0], 200)
        self.assertEqual(int(os.stat(self.host.path("p.txt")).st_mtime), 1700000000)

    def test_cut_upload_keeps_the_old_file(self):
        old = os.urandom(4096)
        with open(self.host.path("keep.bin"), "wb") as f:
            f.write(old)
        os.chmod(self.host.path("keep.bin"), 0o640)
        with socket.create_connection(("127.0.0.1", self.host.port), timeout=30) as s:
            s.sendall(b"PUT /keep.bin HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                      % (10 << 20))
            s.sendall(b"z" * (1 << 20))
        # The cut request holds its lock until it has cleaned up; 423 writes nothing.
        deadline = time.time() + 10
        while True:
            self.assertLess(time.time(), deadline, "the cut upload still holds its lock")
            self.assertEqual(self.read("keep.bin"), old)
            status = self.req("PUT", "keep.bin", [], b"new")[0]
            if status != 423:
                break
            time.sleep(0.05)
        # A whole upload replaces the file and keeps its mode.
        self.assertEqual(status, 201)
        self.assertEqual([n for n in os.listdir(self.host.root) if ".qvput-" in n], [])
        self.assertEqual(self.read("keep.bin"), b"new")
        self.assertEqual(os.stat(self.host.path("keep.bin")).st_mode & 0o777, 0o640)

    def test_propfind_streams_a_multistatus(self):
        os.makedirs(self.host.path("tree", "sub"))
        for i in range(300):
            with open(self.host.path("tree", f"f{i:03}.txt"), "w") as f:
                f.write("x")
        status, fields, body = self.req("PROPFIND", "tree", ["Depth: 1"])
        self.assertEqual(status, 207)
        self.assertEqual(fields.get("transfer-encoding"), "chunked")
        self.assertEqual(body.count(b"<D:response>"), 302)
        self.assertIn(b"<D:href>/tree/sub/</D:href>", body)
        self.assertTrue(body.endswith(b"</D:multistatus>"))
        status, _, body = self.req("PROPFIND", "tree")   # no Depth: the whole tree
        self.assertEqual(body.count(b"<D:response>"), 302)


class DavPrefixTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = DavHost("/qvdav/")
        with open(cls.host.path("a.txt"), "wb") as f:
            f.write(b"abc")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()

    def test_paths_outside_the_prefix(self):
        base = f"http://127.0.0.1:{self.host.port}"
        self.assertEqual(curl("GET", base + "/qvdav/a.txt")[2], b"abc")
        for method, path, headers in [
                ("GET", "/a.txt", []),
                ("GETSPACE", "/other", []),
                ("COPY", "/qvdav/a.txt", [f"Destination: {base}/b.txt"])]:
            with self.subTest(method=method, path=path):
                self.assertEqual(curl(method, base + path, headers)[0], 404)
        status, _, body = curl("PROPFIND", base + "/qvdav/", ["Depth: 1"])
        self.assertEqual(status, 207)
        self.assertIn(b"<D:href>/qvdav/a.txt</D:href>", body)


if __name__ == "__main__":
    unittest.main()

"""Opening files, thumbnails, the text editor and online office editing, over curl against
the real service, with a fake document server on loopback."""

import base64
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest
import urllib.parse
import zipfile
import zlib

from qvfixture import Fake, ProgramDir, free_port, wait_for_port

PASSWORD = "Open-Test-5"


def digest(text):
    return hashlib.md5(text.encode()).hexdigest()


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


def png(width, height):
    """An RGBA PNG: left half opaque blue, right half transparent."""
    row = b"".join(b"\x00\x00\xff\xff" if x < width // 2 else b"\x00\x00\x00\x00"
                   for x in range(width))
    raw = b"".join(b"\x00" + row for _ in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def jpeg_size(data):
    """(width, height) from a JPEG's first SOF marker."""
    assert data[:2] == b"\xff\xd8", data[:16]
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xc0, 0xc1, 0xc2):
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise AssertionError("no SOF marker")


def make_tree(root):
    files = {
        "work/clip.MP4": b"\x00\x00\x00\x18ftypmp42",
        "work/clip.avi": b"RIFF....AVI LIST",
        "work/page.html": b"<html><script>alert(1)</script></html>",
        "work/pic.svg": b"<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>",
        "work/sniffed": b"<html><body><script>alert(1)</script></body></html>",
        "work/note.txt": b"line one\r\nline two\n",
        "work/empty.txt": b"",
        "work/api": b"named api",
        "work/doc.docx": b"docx bytes",
        "work/sheet.xlsx": b"xlsx bytes",
        "work/paper.pdf": b"%PDF-1.4 fake",
        "work/data.ods": b"ods bytes",
        "work/pic.png": png(400, 300),
        "work/anim.gif": b"GIF89a\x01\x00\x01\x00\x00\x00\x00;",
        "photos/sheet.xlsx": b"read-only xlsx",
        "photos/note.txt": b"read-only text",
    }
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "work", "sub"))


class OpenFilesCase(unittest.TestCase):
    """One service: loopback sign-in on, alice with a writable and a read-only grant, and the
    fake document server."""

    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="qvhub-open-")
        make_tree(cls.tree)
        cls.docs = Fake("docserver.py")
        cls.home = ProgramDir()
        cls.port = free_port()
        t = cls.tree
        grants = [{"dir": f"{t}/work", "fileName": "/work"},
                  {"dir": f"{t}/photos", "fileName": "/photos", "readOnly": True}]
        alice = {"username": "alice", "password": digest(PASSWORD), "status": True,
                 "roleStatus": "on", "localFileSwitch": True, "localDir": grants,
                 "localFilePath": "|".join(g["dir"] for g in grants)}
        admin = {"username": "admin", "password": digest(PASSWORD), "roleStatus": "on",
                 "localFilePath": "/"}
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"), {
            "admin": {"username": "admin", "webPort": cls.port, "webdavSwitch": False,
                      "loAuthLogin": True},
            "user": [admin, alice]})
        try:
            cls.home.start()
            wait_for_port(cls.port, timeout=60, proc=cls.home.proc)
        except Exception:
            cls.tearDownClass()
            raise
        cls.base = f"http://127.0.0.1:{cls.port}"
        cls.jar = os.path.join(cls.home.path, "alice-cookies")
        status, _, body = cls.fetch("/login", "-c", cls.jar, "-d", "username=alice",
                                    "-d", f"password={digest(PASSWORD)}", source="127.0.0.2")
        assert status == 200 and json.loads(body)["errCode"] == 0, body

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()
        cls.docs.stop()
        shutil.rmtree(cls.tree, ignore_errors=True)

    @classmethod
    def fetch(cls, path, *args, source=None):
        """(status, headers with lower-case names, body bytes) of one curl request."""
        with tempfile.NamedTemporaryFile() as head:
            cmd = ["curl", "-s", "--max-time", "20", "-D", head.name, "-o", "-"]
            if source:
                cmd += ["--interface", source]
            out = subprocess.run(cmd + list(args) + [cls.base + path], capture_output=True,
                                 timeout=60)
            lines = head.read().decode("latin-1").splitlines()
        blocks = [i for i, line in enumerate(lines) if line.startswith("HTTP/")]
        status = int(lines[blocks[-1]].split()[1]) if blocks else 0
        headers = {}
        for line in lines[blocks[-1] + 1 if blocks else 0:]:
            name, sep, value = line.partition(":")
            if sep:
                headers[name.strip().lower()] = value.strip()
        return status, headers, out.stdout

    def json(self, path, *args, source=None):
        status, _, body = self.fetch(path, *args, source=source)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def alice(self, path, *args):
        return self.fetch(path, "-b", self.jar, *args, source="127.0.0.2")

    def q(self, rel):
        return urllib.parse.quote(f"{self.tree}/{rel}", safe="")


class OpenAndThumbnailTest(OpenFilesCase):
    def test_dispatch_by_kind(self):
        t = self.tree
        status, _, body = self.fetch(f"/open-file/clip.MP4?path={self.q('work/clip.MP4')}")
        page = body.decode()
        self.assertEqual(status, 200)
        self.assertIn("<title>clip.MP4</title>", page)
        self.assertIn('type="video/mp4"', page)
        self.assertIn(f'src="http://127.0.0.1:{self.port}/download-file?path={self.q("work/clip.MP4")}"',
                      page)
        _, _, body = self.fetch(f"/open-file/x?path={self.q('work/clip.MP4')}",
                                "-H", "Referer: https://pc:8886/file-list",
                                "-H", "User-Agent: Mozilla/5.0 (iPhone) Mobile")
        self.assertIn("https://127.0.0.1:", body.decode())
        _, _, body = self.fetch(f"/open-file/x?path={self.q('work/clip.MP4')}&shareID=abc")
        page = body.decode().replace("&amp;", "&")
        self.assertIn(f"/share-fileManagement?path={self.q('work/clip.MP4')}&action=download&shareID=abc",
                      page)

        # Inline files never run in our origin.
        cases = [("clip.avi", None), ("note.txt", "text/plain; charset=utf-8"),
                 ("page.html", "text/plain; charset=utf-8"), ("pic.svg", "text/plain; charset=utf-8"),
                 ("sniffed", "text/plain; charset=utf-8"), ("pic.png", "image/png")]
        for name, ctype in cases:
            status, headers, body = self.fetch(f"/open-file/{name}?path={self.q('work/' + name)}")
            self.assertEqual(status, 200, name)
            self.assertEqual(headers.get("x-content-type-options"), "nosniff", name)
            self.assertNotIn("content-disposition", headers, name)
            if ctype:
                self.assertEqual(headers["content-type"], ctype, name)
            self.assertEqual(body, slurp(f"{t}/work/{name}"), name)
        status, headers, body = self.fetch(f"/open-file/n?path={self.q('work/note.txt')}",
                                           "-H", "Range: bytes=5-7")
        self.assertEqual((status, body), (206, b"one"))

        status, _, body = self.fetch(f"/open-file/x?path={self.q('work/missing.txt')}")
        self.assertEqual(status, 404)
        j = json.loads(body)
        self.assertEqual(j["filePath"], f"{t}/work/missing.txt")
        self.assertEqual(j["err"]["Err"], 2)
        status, _, body = self.fetch(f"/api/qv/v1/open-file/x?path={self.q('work/note.txt')}")
        self.assertEqual(body, b"line one\r\nline two\n")

    def test_sign_in_switches_and_grants(self):
        j = self.json("/api/qv/v1/open-file/x?path=/etc/hostname", source="127.0.0.2")
        self.assertEqual(j, {"errCode": 1000, "errMsg": "no login"})
        j = self.json("/open-file/x?path=/etc/hostname", source="127.0.0.2")
        self.assertEqual(j, {"errCode": 1000, "errMsg": "未登录"})
        j = self.json("/get-thumbnail/x?path=/etc/hostname", source="127.0.0.2")
        self.assertEqual(j, {"errCode": 1000, "errMsg": "未登录"})
        status, _, body = self.alice("/open-file/x?path=/etc/hostname")
        self.assertEqual(json.loads(body)["errCode"], 1002)
        status, _, body = self.alice(f"/open-file/x?path={self.q('photos/note.txt')}")
        self.assertEqual((status, body), (200, b"read-only text"))

    def test_thumbnails(self):
        for width, size in (("50", (50, 37)), ("5", (100, 75)), ("6", (6, 4)), ("", (100, 75)),
                            ("400", (400, 300)), ("800", (800, 600))):
            status, headers, body = self.fetch(
                f"/get-thumbnail/pic.png?path={self.q('work/pic.png')}&width={width}")
            self.assertEqual((status, headers["content-type"]), (200, "image/jpeg"), width)
            self.assertEqual(jpeg_size(body), size, width)
        # A JPEG of our own making as the source: half blue, half white.
        _, _, body = self.fetch(f"/get-thumbnail/p?path={self.q('work/pic.png')}&width=400")
        with open(f"{self.tree}/work/pic.jpg", "wb") as f:
            f.write(body)
        status, _, small = self.fetch(f"/get-thumbnail/p?path={self.q('work/pic.jpg')}&width=50")
        self.assertEqual((status, jpeg_size(small)), (200, (50, 37)))
        for name in ("anim.gif", "note.txt", "missing.png"):
            status, _, body = self.fetch(f"/get-thumbnail/g?path={self.q('work/' + name)}")
            self.assertEqual((status, body), (500, b"Failed to open image"), name)
        status, _, body = self.alice("/get-thumbnail/g?path=/etc/hostname")
        self.assertEqual(json.loads(body)["errCode"], 1002)


class TextEditTest(OpenFilesCase):
    def open_text(self, rel, extra="", route="x"):
        status, _, body = self.alice(f"/open-text/{route}?path={self.q(rel)}{extra}")
        self.assertEqual(status, 200, body)
        return body.decode()

    def save(self, rel, content):
        status, _, body = self.alice("/save-text", "--data-urlencode", f"path={self.tree}/{rel}",
                                     "--data-urlencode", f"content={content}")
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_open_modes_and_json(self):
        page = self.open_text("work/note.txt")
        self.assertIn("编辑文档", page)
        self.assertIn("disabled>line one\r\nline two\n</textarea>", page)
        page = self.open_text("work/note.txt", "&edit=1")
        self.assertIn("保存更改", page)
        self.assertNotIn("disabled>", page)
        self.assertIn("保存更改", self.open_text("work/empty.txt"))
        j = json.loads(self.open_text("work/api", route="api"))
        self.assertEqual(j, {"content": "named api", "path": f"{self.tree}/work/api",
                             "isLogin": True, "readOnly": True, "isMobile": False,
                             "loginUsername": "alice"})
        status, _, body = self.alice("/open-text/x")
        self.assertEqual((status, body), (200, b""))
        j = self.json("/open-text/api?path=/etc/hostname", source="127.0.0.2")
        self.assertEqual(j, {"errCode": 1000, "errMsg": "no login"})

    def test_save(self):
        t = self.tree
        path = f"{t}/work/saved.txt"
        with open(path, "w") as f:
            f.write("before")
        os.chmod(path, 0o640)
        j = self.save("work/saved.txt", "")
        self.assertEqual(j, {"errCode": 1, "errMsg": "content is null"})
        self.assertEqual(slurp(path).decode(), "before")
        j = self.save("work/sub", "text")
        self.assertEqual(j, {"errCode": 1, "errMsg": f"file({t}/work/sub) unexist"})
        j = self.save("photos/note.txt", "changed")
        self.assertEqual(j["errCode"], 1005)
        self.assertEqual(slurp(f"{t}/photos/note.txt").decode(), "read-only text")
        j = self.save("work/saved.txt", "after\r\n中文")
        self.assertEqual(j, {"errCode": 0, "errMsg": "success"})
        self.assertEqual(slurp(path), "after\r\n中文".encode())
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o640)
        self.assertEqual([n for n in os.listdir(f"{t}/work") if n.startswith(".")], [])

    def test_large_file_is_not_edited(self):
        path = f"{self.tree}/work/large.txt"
        with open(path, "wb") as f:
            f.truncate(9 << 20)
        j = json.loads(self.open_text("work/large.txt", route="api"))
        self.assertEqual(j["errCode"], 1)
        self.assertIn("too large", j["errMsg"])


class OfficeTest(OpenFilesCase):
    def settings(self, **form):
        args = []
        for k, v in form.items():
            args += ["--data-urlencode", f"{k}={v}"]
        return self.json("/update-fileSetting", *args)

    def office_page(self, rel, who=None):
        fetch = self.alice if who == "alice" else self.fetch
        status, headers, body = fetch(f"/open-file/x?path={self.q(rel)}")
        self.assertEqual(status, 200, body)
        text = body.decode(errors="replace")
        if 'id="office"' not in text:
            return None
        data = dict(re.findall(r'data-([a-z-]+)="([^"]*)"', text))
        return data

    def endpoint(self, name, page):
        return (f"http://127.0.0.1:{self.port}/{name}?path={urllib.parse.quote(page['path'], safe='')}"
                f"&fileToken={page['file-token']}")

    def edit(self, page, content, status=2, url=None):
        job = {"importUrl": self.endpoint("import-file", page),
               "callbackUrl": self.endpoint("save-file", page), "status": status,
               "content": base64.b64encode(content).decode()}
        if url:
            job["url"] = url
        out = subprocess.run(["curl", "-s", "--max-time", "30", "-d", json.dumps(job),
                              f"http://127.0.0.1:{self.docs.port}/_control/edit"],
                             capture_output=True, timeout=60)
        return json.loads(out.stdout)

    def test_office_editing(self):
        t = self.tree
        office_url = f"http://127.0.0.1:{self.docs.port}/web-apps/apps/api/documents/api.js"
        # Off: sent inline.
        status, headers, body = self.fetch(f"/open-file/x?path={self.q('work/doc.docx')}")
        self.assertEqual((status, body), (200, b"docx bytes"))

        # An unreachable address is refused, yet online editing stays on.
        dead = free_port()
        j = self.settings(onlineEdit="on", officeUrl=f"http://127.0.0.1:{dead}/api.js",
                          officeAccessIP="127.0.0.1")
        self.assertEqual(j["errCode"], 1)
        self.assertNotEqual(j["errMsg"], "")
        cfg = json.loads(self.home.read("conf", "qvhub.cfg"))["admin"]
        self.assertTrue(cfg["OnlineEdit"])
        j = self.settings(onlineEdit="on", officeUrl=office_url, officeAccessIP="::1")
        self.assertEqual(j, {"errCode": 1, "errMsg": "::1 is invalid ipv4"})
        j = self.settings(onlineEdit="on", officeUrl="not a url", officeAccessIP="127.0.0.1")
        self.assertEqual(j["errCode"], 1)
        j = self.settings(onlineEdit="on", officeUrl=office_url, officeAccessIP="127.0.0.1")
        self.assertEqual(j, {"errCode": 0, "errMsg": "success"})
        j = self.json("/update-fileSetting", "-d", "onlineEdit=on", source="127.0.0.2")
        self.assertEqual(j, {"errCode": 1000, "errMsg": "未登录"})

        # The page and its configuration.
        page = self.office_page("work/sheet.xlsx", "alice")
        self.assertEqual((page["user"], page["path"], page["port"], page["file-type"],
                          page["document-type"], page["access-ip"], page["login"], page["edit"]),
                         ("alice", f"{t}/work/sheet.xlsx", str(self.port), "xlsx", "cell",
                          "127.0.0.1", "1", "1"))
        self.assertEqual(len(page["key"]), 32)
        self.assertEqual(len(page["file-token"]), 32)
        _, _, body = self.alice(f"/open-file/x?path={self.q('work/sheet.xlsx')}")
        self.assertIn(f'<script src="{office_url}">', body.decode())
        ro = self.office_page("photos/sheet.xlsx", "alice")
        self.assertEqual(ro["edit"], "")
        self.assertIsNone(self.office_page("work/paper.pdf"))
        self.assertIsNone(self.office_page("work/data.ods"))
        j = self.json("/update-officeAttr", "-d", "officeWrite=doc,docx,xlsx", "-d",
                      "officeRead=pdf,fods")
        self.assertEqual(j, {"errCode": 0, "errMsg": "success"})
        self.assertEqual(self.office_page("work/paper.pdf")["edit"], "")
        ods = self.office_page("work/data.ods")
        self.assertEqual((ods["document-type"], ods["edit"]), ("cell", ""))

        # The document server fetches and saves through the page's own token.
        page = self.office_page("work/sheet.xlsx", "alice")
        key_before = page["key"]
        self.assertEqual(self.office_page("work/sheet.xlsx", "alice")["key"], key_before)
        done = self.edit(page, b"edited xlsx")
        self.assertEqual(done["fetchStatus"], 200)
        self.assertEqual(base64.b64decode(done["fetched"]), b"xlsx bytes")
        self.assertEqual(json.loads(done["callbackReply"]), {"error": 0})
        self.assertEqual(slurp(f"{t}/work/sheet.xlsx"), b"edited xlsx")
        self.assertNotEqual(self.office_page("work/sheet.xlsx", "alice")["key"], key_before)

        # Closed without changes: nothing written.
        done = self.edit(page, b"ignored", status=4)
        self.assertEqual(json.loads(done["callbackReply"]), {"error": 0})
        self.assertEqual(slurp(f"{t}/work/sheet.xlsx"), b"edited xlsx")
        # A download that fails, or one from another host, leaves the file alone.
        for url in (f"http://127.0.0.1:{self.docs.port}/cache/missing",
                    f"http://localhost:{self.docs.port}/cache/doc0",
                    "file:///etc/passwd"):
            done = self.edit(page, b"bad", url=url)
            self.assertEqual(json.loads(done["callbackReply"]), {"error": 1}, url)
            self.assertEqual(slurp(f"{t}/work/sheet.xlsx"), b"edited xlsx", url)
        # A read-only grant may fetch but not save.
        done = self.edit(ro, b"changed")
        self.assertEqual(base64.b64decode(done["fetched"]), b"read-only xlsx")
        self.assertEqual(json.loads(done["callbackReply"]), {"error": 401})
        self.assertEqual(slurp(f"{t}/photos/sheet.xlsx"), b"read-only xlsx")

        # Refusals of the endpoints.
        path = urllib.parse.quote(page["path"], safe="")
        other = urllib.parse.quote(f"{t}/work/note.txt", safe="")
        for query in (f"path={path}", f"path={path}&fileToken=wrong",
                      f"path={other}&fileToken={page['file-token']}"):
            j = self.json(f"/import-file?{query}", source="127.0.0.2")
            self.assertEqual(j, {"error": 401}, query)
        self.assertNotIn(page["file-token"], self.home.service_log())
        status, headers, body = self.fetch(f"/import-file?path={path}&fileToken={page['file-token']}",
                                           "-H", "Range: bytes=0-5", source="127.0.0.2")
        self.assertEqual((status, body, headers["x-content-type-options"]),
                         (206, b"edited", "nosniff"))
        out = subprocess.run(["curl", "-s", "-d", json.dumps(
            {"callbackUrl": self.endpoint("save-file", page), "body": "{not json"}),
            f"http://127.0.0.1:{self.docs.port}/_control/callback"], capture_output=True, timeout=60)
        self.assertEqual(json.loads(out.stdout), {"status": 400, "reply": '{"error":1}'})

        # Switched off again: inline.
        j = self.settings(onlineEdit="")
        self.assertEqual(j["errCode"], 0)
        self.assertIsNone(self.office_page("work/doc.docx"))


class SpecialFilesTest(OpenFilesCase):
    """FIFOs and devices in a granted folder: every read of a file's content refuses them
    at once instead of holding a worker until something writes."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        work = os.path.join(cls.tree, "work")
        os.makedirs(os.path.join(work, "withpipe"))
        for rel in ("pipe.png", "pipe.txt", "withpipe/pipe"):
            os.mkfifo(os.path.join(work, rel))
        with open(os.path.join(work, "withpipe", "a.txt"), "wb") as f:
            f.write(b"packed")
        cls.device = None
        if os.geteuid() == 0:
            cls.device = os.path.join(work, "zero")
            os.mknod(cls.device, stat.S_IFCHR | 0o600, os.makedev(1, 5))

    def test_thumbnails_of_a_fifo_never_hold_the_workers(self):
        with concurrent.futures.ThreadPoolExecutor(64) as pool:
            answers = list(pool.map(
                lambda _: self.fetch(f"/get-thumbnail/p?path={self.q('work/pipe.png')}"),
                range(64)))
        for status, _, body in answers:
            self.assertEqual((status, body), (500, b"Failed to open image"))
        status, _, body = self.fetch(f"/api/qv/v1/open-file/x?path={self.q('work/note.txt')}")
        self.assertEqual((status, body), (200, b"line one\r\nline two\n"))

    def test_every_read_refuses_special_files(self):
        t = self.tree
        specials = ["work/pipe.txt"] + (["work/zero"] if self.device else [])
        for rel in specials:
            with self.subTest(rel=rel):
                status, _, body = self.fetch(f"/open-file/x?path={self.q(rel)}")
                self.assertEqual(status, 404, body)
                self.assertIn("not a regular file", json.loads(body)["err"]["Err"])
                status, headers, _ = self.fetch(f"/download-file/?path={self.q(rel)}")
                self.assertEqual((status, headers.get("location")), (302, "/404"))
                j = self.json(f"/open-text/api?path={self.q(rel)}")
                self.assertEqual(j, {"errCode": 1, "errMsg": f"not file:{t}/{rel}"})
                j = self.json("/copy-object", "--data-urlencode", f"path={t}/work",
                              "--data-urlencode", f"name={os.path.basename(rel)}",
                              "--data-urlencode", f"destPath={t}/work/sub",
                              "--data-urlencode", "method=direct")
                self.assertEqual(j["errCode"], 1, j)
                self.assertIn("not a regular file", j["errMsg"])
                self.assertFalse(os.path.exists(f"{t}/work/sub/{os.path.basename(rel)}"))

    def test_a_folder_archive_leaves_the_fifo_out_and_is_private(self):
        j = self.json("/gzip-folder", "--data-urlencode", f"path={self.tree}/work/withpipe")
        self.assertEqual(j["errCode"], 0, j)
        archive = j["errMsg"]
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.namelist(), ["withpipe/a.txt"])
            self.assertEqual(z.read("withpipe/a.txt"), b"packed")
        # Copies of a user's files: for the service's account alone.
        self.assertEqual(stat.S_IMODE(os.stat(archive).st_mode), 0o600)
        folder = os.path.dirname(archive)
        for _ in range(2):
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)
            folder = os.path.dirname(folder)


if __name__ == "__main__":
    unittest.main()

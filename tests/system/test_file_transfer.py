"""Uploads, downloads and folder archives of the file manager, over curl against the
real service."""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import zipfile

from qvfixture import ProgramDir, end_group, free_port, start_group, wait_for_port

PASSWORD = "Transfer-Test-5"


def digest(text):
    return hashlib.md5(text.encode()).hexdigest()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def vm_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Chromium:
    """Debian's chromium, headless, driven over its DevTools pipe (fds 3 and 4)."""

    def __init__(self, downloads):
        self.profile = tempfile.mkdtemp(prefix="qvhub-chromium-")
        to_child, self.out = os.pipe()
        self.inp, from_child = os.pipe()

        # The pipe ends become fds 3 and 4 in the browser through the shell's redirections.
        cmd = ("exec chromium --headless=new --no-sandbox --disable-gpu --remote-debugging-pipe"
               f" --user-data-dir={self.profile} about:blank 3<&{to_child} 4>&{from_child}")
        self.proc = start_group(["sh", "-c", cmd], pass_fds=(to_child, from_child),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_child)
        os.close(from_child)
        self.buf = b""
        self.next_id = 0
        self.events = []
        self.call("Browser.setDownloadBehavior", behavior="allow", downloadPath=downloads)
        page = next(t for t in self.call("Target.getTargets")["targetInfos"]
                    if t["type"] == "page")
        self.session = self.call("Target.attachToTarget", targetId=page["targetId"],
                                 flatten=True)["sessionId"]

    def call(self, method, session=None, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = session
        os.write(self.out, json.dumps(msg).encode() + b"\0")
        while True:
            while b"\0" not in self.buf:
                chunk = os.read(self.inp, 1 << 16)
                if not chunk:
                    raise RuntimeError("chromium ended")
                self.buf += chunk
            raw, _, self.buf = self.buf.partition(b"\0")
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(reply["error"])
                return reply["result"]
            self.events.append(reply)

    def open(self, url):
        self.call("Page.navigate", session=self.session, url=url)

    def close(self):
        try:
            os.write(self.out, json.dumps({"id": 0, "method": "Browser.close"}).encode() + b"\0")
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            pass
        end_group(self.proc)  # the browser's own helpers too
        os.close(self.out)
        os.close(self.inp)
        shutil.rmtree(self.profile, ignore_errors=True)


class TransferCase(unittest.TestCase):
    """One service: alice with work/ (read-write) and photos/ (read-only); secret/ is
    outside her grants; "nologin" from 127.0.0.1."""

    asan_options = None  # the sanitizer's own settings for the service, when they matter

    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="qvhub-transfer-")
        t = cls.tree
        for d in ("work/sub", "photos", "secret"):
            os.makedirs(os.path.join(t, d))
        write(f"{t}/work/report 2024.pdf", bytes(range(256)) * 4)
        write(f"{t}/work/sub/inner.txt", "inner")
        write(f"{t}/photos/p.jpg", "jpg")
        write(f"{t}/secret/s.txt", "secret")
        os.symlink(f"{t}/secret/s.txt", f"{t}/work/link-out")
        cls.home = ProgramDir()
        cls.port = free_port()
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
        if cls.asan_options:
            env = cls.home.env()
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":" + cls.asan_options
            cls.home.env = lambda: env
        cls.home.start()
        wait_for_port(cls.port, timeout=60, proc=cls.home.proc)
        cls.base = f"http://127.0.0.1:{cls.port}"
        cls.jar = os.path.join(cls.home.path, "alice-cookies")
        status, _, body = cls.curl("/login", "-c", cls.jar, "-d", "username=alice",
                                   "-d", f"password={digest(PASSWORD)}", source="127.0.0.2")
        assert status == 200 and json.loads(body)["errCode"] == 0, body
        cls.tmp_storage = os.path.join(cls.home.path, "tmpStorage")

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()
        shutil.rmtree(cls.tree, ignore_errors=True)

    @classmethod
    def curl(cls, path, *args, source=None, timeout=60):
        """(status, headers, body bytes)."""
        fd, head = tempfile.mkstemp(prefix="qvhub-head-")
        os.close(fd)
        try:
            cmd = ["curl", "-s", "--max-time", str(timeout), "-D", head, "-o", "-",
                   "-w", "\n%{http_code}"]
            if source:
                cmd += ["--interface", source]
            out = subprocess.run(cmd + list(args) + [cls.base + path], capture_output=True,
                                 timeout=timeout + 30).stdout
            body, _, status = out.rpartition(b"\n")
            headers = {}
            with open(head, encoding="latin-1") as f:
                for line in f:
                    name, sep, value = line.partition(":")
                    if sep:
                        headers[name.strip().lower()] = value.strip()
            return int(status or 0), headers, body
        finally:
            os.unlink(head)

    def alice(self, path, *args, **kw):
        return self.curl(path, "-b", self.jar, *args, source="127.0.0.2", **kw)

    def local(self, path, *args, **kw):
        return self.curl(path, *args, source="127.0.0.1", **kw)

    def json_of(self, reply, status=200):
        self.assertEqual(reply[0], status, reply[2])
        return json.loads(reply[2])

    def user_log(self):
        """User-log entries reach the service log as well."""
        return self.home.service_log()

    def source_file(self, name, data):
        path = os.path.join(self.home.path, name)
        write(path, data)
        return path


class UploadTest(TransferCase):
    def upload(self, route, path, src, *extra, filename=None, who="alice"):
        part = f"file=@{src}" + (f";filename={filename}" if filename else "")
        args = ["-F", f"path={path}", *extra, "-F", part]
        return (self.alice if who == "alice" else self.local)(route, *args)

    def test_file_upload_replaces_and_keeps_the_time(self):
        t = self.tree
        src = self.source_file("a-src", "first")
        status, _, body = self.upload("/upload-file", f"{t}/work", src, "-F", "time=1000000000",
                                      filename="a.txt")
        self.assertEqual((status, body), (201, b"upload successful"))
        self.assertEqual(read(f"{t}/work/a.txt"), b"first")
        self.assertEqual(int(os.stat(f"{t}/work/a.txt").st_mtime), 1000000000)
        src2 = self.source_file("a-src2", "second, longer")
        for route in ("/upload-file", "/api/qv/v1/upload"):
            status, _, body = self.upload(route, f"{t}/work", src2, "-F", "time=0",
                                          filename="a.txt")
            self.assertEqual(status, 201, body)
        self.assertEqual(read(f"{t}/work/a.txt"), b"second, longer")
        self.assertGreater(os.stat(f"{t}/work/a.txt").st_mtime, time.time() - 60)
        # The path field after the file works too.
        status, _, body = self.alice("/upload-file", "-F", f"file=@{src};filename=late.txt",
                                     "-F", f"path={t}/work")
        self.assertEqual((status, body), (201, b"upload successful"))
        self.assertEqual(read(f"{t}/work/late.txt"), b"first")
        self.assertIn(f"upload file success({t}/work/a.txt)", self.user_log())

    def test_file_upload_refusals(self):
        t = self.tree
        src = self.source_file("r-src", "data")
        os.makedirs(f"{t}/work/empty-dir")
        os.makedirs(f"{t}/work/full-dir/x")
        status, _, body = self.upload("/upload-file", f"{t}/work", src, filename="empty-dir")
        self.assertEqual(status, 201, body)
        self.assertEqual(read(f"{t}/work/empty-dir"), b"data")
        cases = [
            # (path, extra form fields, file name, status, body)
            (f"{t}/work", [], "full-dir", 400,
             f"upload file error, {t}/work/full-dir is exist"),
            (f"{t}/work/nope", [], "n.txt", 400,
             f"upload file error, create file {t}/work/nope/n.txt error "),
            (f"{t}/work", ["-F", "time=abc"], "abc.txt", 400,
             'upload file:abc.txt error, err: strconv.ParseInt: parsing "abc": invalid syntax'),
            (f"{t}/photos", [], "p2.jpg", 400,
             f"upload {t}/photos failed, path permissions denied 操作失败，权限为只读"),
            (f"{t}/secret", [], "s2.txt", 400,
             f"upload {t}/secret failed, path permissions denied 操作失败，没有访问路径权限:"),
        ]
        for path, extra, name, want_status, want in cases:
            with self.subTest(name=name):
                status, _, body = self.upload("/upload-file", path, src, *extra, filename=name)
                self.assertEqual(status, want_status, body)
                self.assertTrue(body.decode().startswith(want), body.decode())
        self.assertFalse(os.path.exists(f"{t}/work/abc.txt"))
        self.assertFalse(os.path.exists(f"{t}/secret/s2.txt"))
        status, _, body = self.alice("/upload-file", "-F", f"path={t}/work")
        self.assertEqual((status, body), (400, b"file err : http: no such file"))
        reply = self.json_of(self.curl("/upload-file", "-F", f"path={t}/work", "-F",
                                       f"file=@{src}", source="127.0.0.2"))
        self.assertEqual(reply, {"errCode": 1, "errMsg": "上传失败，没有登陆"})
        self.assertEqual(os.listdir(f"{t}/secret"), ["s.txt"])

    def test_folder_upload_creates_folders_and_never_replaces(self):
        t = self.tree
        src = self.source_file("f-src", "tree file")
        status, _, body = self.upload("/upload-folder", f"{t}/work", src, "-F", "time=abc",
                                      filename="photos/2024/a.jpg")
        self.assertEqual(status, 400, body)
        self.assertTrue(body.startswith(b"upload folder error, err: strconv.ParseInt"), body)
        status, _, body = self.upload("/upload-folder", f"{t}/work", src, "-F", "time=1234567890",
                                      filename="photos/2024/a.jpg")
        self.assertEqual((status, body), (201, b"upload success"))
        target = f"{t}/work/photos/2024/a.jpg"
        self.assertEqual(read(target), b"tree file")
        self.assertEqual(int(os.stat(target).st_mtime), 1234567890)
        status, _, body = self.upload("/api/qv/v1/upload-folder", f"{t}/work", src,
                                      filename="photos/2024/a.jpg")
        self.assertEqual((status, body.decode()), (400, f"{target} is exist"))
        status, _, body = self.upload("/upload-folder", f"{t}/work", src,
                                      filename="../secret/x.txt")
        self.assertEqual(status, 400)
        self.assertTrue(body.decode().startswith(
            f"upload {t}/secret failed, path permissions denied"), body.decode())
        self.assertFalse(os.path.exists(f"{t}/secret/x.txt"))
        self.assertEqual(sorted(os.listdir(f"{t}/work/photos/2024")), ["a.jpg"])

    def test_a_share_visitor_is_refused_before_the_body_is_read(self):
        # A body announced as 1 GiB, of which only the head is sent: the answer must come
        # while the rest is still missing.
        # From 127.0.0.2: not this machine, so no loopback sign-in.
        with socket.create_connection(("127.0.0.1", self.port),
                                      source_address=("127.0.0.2", 0)) as s:
            s.settimeout(10)
            s.sendall(b"POST /upload-file?id=abcdefghijklmno HTTP/1.1\r\n"
                      b"Host: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                      b"Content-Length: 1073741824\r\n\r\n--b\r\n")
            reply = b""
            while b"\r\n\r\n" not in reply or not reply.rstrip().endswith(b"}"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertEqual(json.loads(body), {"errCode": 1, "errMsg": "id unexist"})
        self.assertIn("upload file error, not found share ID:abcdefghijklmno", self.user_log())

    def test_exist_checks(self):
        t = self.tree
        write(f"{t}/work/five.txt", "12345")
        cases = [
            ("/file-exist", f"{t}/work/five.txt", {"errCode": 0, "errMsg": "文件存在"}),
            ("/file-exist", f"{t}/work/sub", {"errCode": 0, "errMsg": "文件存在"}),
            ("/file-exist", f"{t}/work/none", {"errCode": 1, "errMsg": "文件不存在"}),
            ("/folder-exist", f"{t}/work/five.txt", {"errCode": 0, "errMsg": "目录存在"}),
            ("/folder-exist", f"{t}/work/none", {"errCode": 1003, "errMsg": "目录不存在"}),
            ("/folder-exist", f"{t}/secret", {"errCode": 1002,
                                              "errMsg": f"操作失败，没有访问路径权限:{t}/secret"}),
        ]
        for route, path, want in cases:
            with self.subTest(route=route, path=path):
                self.assertEqual(self.json_of(self.alice(route, "--data-urlencode",
                                                         f"path={path}")), want)
                self.assertEqual(self.json_of(self.alice(
                    route, "-H", "Content-Type: application/json", "-d",
                    json.dumps({"path": path}))), want)
        self.assertEqual(self.json_of(self.alice("/folder-exist", "-d", f"path={t}/work",
                                                 "-d", "time=x"), 400),
                         {"errCode": 1, "errMsg": "获取参数失败"})
        self.assertEqual(self.json_of(self.curl("/file-exist", "-d", "path=/",
                                                source="127.0.0.2"))["errCode"], 1000)

        entries = [
            {"path": f"{t}/work/five.txt", "key": "k1", "prevPath": f"{t}/work", "size": 5},
            {"path": f"{t}/work/five.txt", "key": "k2", "prevPath": f"{t}/work", "size": 0},
            {"path": f"{t}/work/five.txt", "key": "k3", "prevPath": f"{t}/work", "size": 6},
            {"path": f"{t}/work/new/x.txt", "key": "k4", "prevPath": f"{t}/work/new"},
            {"path": f"{t}/work/five.txt", "key": "k5", "prevPath": f"{t}/work", "size": None},
        ]
        reply = self.json_of(self.alice("/muti-file-exist", "-d", json.dumps(entries)))
        self.assertEqual(reply, {"errCode": 0, "errMsg": "返回成功", "data": [
            {"res": "file match", "key": "k1", "path": f"{t}/work"},
            {"res": "file match", "key": "k2", "path": f"{t}/work"},
            {"res": "file nomatch", "key": "k3", "path": f"{t}/work"},
            {"res": "file nomatch", "key": "k4", "path": f"{t}/work/new"},
            {"res": "file match", "key": "k5", "path": f"{t}/work"}]})
        self.assertTrue(os.path.isdir(f"{t}/work/new"))
        self.assertEqual(self.json_of(self.alice("/muti-file-exist", "-d", "[]")),
                         {"errCode": 0, "errMsg": "返回成功", "data": None})
        self.assertEqual(self.json_of(self.alice("/muti-file-exist", "-d", "{x")),
                         {"errCode": 1, "errMsg": "解析失败"})
        outside = [{"path": f"{t}/secret/s.txt", "key": "k", "prevPath": f"{t}/work"}]
        self.assertEqual(self.json_of(self.alice("/muti-file-exist", "-d",
                                                 json.dumps(outside)))["errCode"], 1002)
        backup = [{"path": f"{t}/work/q", "key": "k", "prevPath": f"{t}/work",
                   "backupPath": f"{t}/work/no-backup"}]
        self.assertEqual(self.json_of(self.alice("/muti-file-exist", "-d", json.dumps(backup))),
                         {"errCode": 1, "errMsg": "目录不存在"})


class BigUploadTest(TransferCase):
    """A 2 GiB upload streams through bounded memory into its place; a cut one leaves the
    old file as it was and nothing else behind."""

    # Freed memory held back by the sanitizer would count as the service's own.
    asan_options = "quarantine_size_mb=8"

    def test_two_gib_upload_and_a_cut_one(self):
        t = self.tree
        big = os.path.join(self.home.path, "big-src")
        size = 2 << 30
        with open(big, "wb") as f:
            f.truncate(size)  # sparse: zeros without the disk
            f.seek(size - 4)
            f.write(b"tail")
        pid = self.home.proc.pid
        before = vm_kib(pid, "VmRSS")
        status, _, body = self.alice("/upload-file", "-F", f"path={t}/work",
                                     "-F", f"file=@{big};filename=big.bin", timeout=600)
        self.assertEqual((status, body), (201, b"upload successful"))
        peak = vm_kib(pid, "VmHWM")
        self.assertLess(peak - before, 100 * 1024, (before, peak))
        self.assertEqual(os.path.getsize(f"{t}/work/big.bin"), size)
        with open(f"{t}/work/big.bin", "rb") as f:
            f.seek(size - 4)
            self.assertEqual(f.read(), b"tail")
        os.unlink(f"{t}/work/big.bin")

        write(f"{t}/work/keep.bin", "old content")
        names = sorted(os.listdir(f"{t}/work"))
        with socket.create_connection(("127.0.0.1", self.port)) as s:
            part = (b"--bb\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" +
                    f"{t}/work".encode() + b"\r\n--bb\r\nContent-Disposition: form-data; "
                    b"name=\"file\"; filename=\"keep.bin\"\r\n\r\n")
            s.sendall(b"POST /upload-file HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: multipart/form-data; boundary=bb\r\n"
                      b"Content-Length: 100000000\r\n\r\n" + part + b"n" * (10 << 20))
            time.sleep(0.5)
        deadline = time.time() + 20
        while time.time() < deadline and sorted(os.listdir(f"{t}/work")) != names:
            time.sleep(0.2)
        self.assertEqual(sorted(os.listdir(f"{t}/work")), names)
        self.assertEqual(read(f"{t}/work/keep.bin"), b"old content")


class DownloadTest(TransferCase):
    def test_file_download_headers_ranges_and_conditions(self):
        t = self.tree
        path = f"{t}/work/report 2024.pdf"
        content = read(path)
        status, h, body = self.alice("/download-file/", "-G", "--data-urlencode", f"path={path}")
        self.assertEqual((status, body), (200, content))
        self.assertEqual(h["content-type"], "application/octet-stream")
        self.assertEqual(h["content-disposition"],
                         "attachment; filename=\"report 2024.pdf\"; "
                         "filename*=UTF-8''report%202024.pdf")
        self.assertEqual(h["content-transfer-encoding"], "binary")
        self.assertEqual(h["cache-control"], "no-cache")
        self.assertEqual(h["accept-ranges"], "bytes")
        status, h, body = self.alice("/download-file/", "-G", "--data-urlencode", f"path={path}",
                                     "-H", "Range: bytes=0-99")
        self.assertEqual((status, body, h["content-range"]), (206, content[:100],
                                                              f"bytes 0-99/{len(content)}"))
        status, _, body = self.alice("/download-file/", "-G", "--data-urlencode", f"path={path}",
                                     "-H", "Range: bytes=5000-")
        self.assertEqual(status, 416)
        status, _, body = self.alice("/download-file/", "-G", "--data-urlencode", f"path={path}",
                                     "-H", "If-Modified-Since: " + h["last-modified"])
        self.assertEqual((status, body), (304, b""))
        status, h, body = self.alice("/download-file/", "-I", "-G", "--data-urlencode",
                                     f"path={path}")
        self.assertEqual((status, h["content-length"]), (200, str(len(content))))
        self.assertNotIn(content[:64], body)  # curl -I prints the head, and no body came
        # The API entry, and an encoded "/" decoded once.
        status, _, body = self.alice(f"/api/qv/v1/download-file?path={t}/work%2Fsub%2Finner.txt")
        self.assertEqual((status, body), (200, b"inner"))
        self.assertIn(f"download file({t}/work/sub/inner.txt)", self.user_log())

    def test_missing_refused_and_signed_out(self):
        t = self.tree
        status, h, body = self.alice("/download-file/", "-G", "--data-urlencode",
                                     f"path={t}/work/none.txt")
        self.assertEqual((status, h["location"], body), (302, "/404", b""))
        self.assertEqual(h["content-disposition"],
                         "attachment; filename=\"none.txt\"; filename*=UTF-8''none.txt")
        self.assertIn(f"filePath:{t}/work/none.txt,fileName:none.txt,errByOpenFile:",
                      self.home.service_log())
        reply = self.json_of(self.alice("/download-file/", "-G", "--data-urlencode",
                                        f"path={t}/secret/s.txt"))
        self.assertEqual(reply["errCode"], 1002)
        reply = self.json_of(self.alice("/download-file/", "-G", "--data-urlencode",
                                        f"path={t}/work/link-out"))
        self.assertEqual(reply["errCode"], 1002)
        self.assertEqual(self.json_of(self.curl("/api/qv/v1/download-file?path=/etc/hosts",
                                                source="127.0.0.2")),
                         {"errCode": 1000, "errMsg": "no login"})

    def test_log_file_download(self):
        write(self.home.file("log", "drive.txt"), "drive log")
        status, _, body = self.local("/api/qv/v1/download-log-file?path=drive.txt")
        self.assertEqual((status, body), (200, b"drive log"))
        for name in ("../conf/qvhub.cfg", "none.txt"):
            reply = self.json_of(self.local(f"/api/qv/v1/download-log-file?path={name}"))
            self.assertEqual(reply["errCode"], 1, reply)
            self.assertTrue(reply["errMsg"].endswith(" is unexist"), reply)
        reply = self.json_of(self.alice("/api/qv/v1/download-log-file?path=drive.txt"))
        self.assertEqual(reply, {"errCode": 1010, "errMsg": "没有管理员权限"})


class ArchiveTest(TransferCase):
    def gzip(self, path, who="alice"):
        call = self.alice if who == "alice" else self.local
        return self.json_of(call("/gzip-folder", "--data-urlencode", f"path={path}"))

    def test_server_side_archive(self):
        t = self.tree
        first = self.gzip(f"{t}/work")
        self.assertEqual(first["errCode"], 0, first)
        archive = first["errMsg"]
        self.assertTrue(archive.startswith(self.tmp_storage + "/zip/alice/"), archive)
        self.assertTrue(archive.endswith("/work.zip"), archive)
        second = self.gzip(f"{t}/work")
        self.assertNotEqual(os.path.dirname(second["errMsg"]), os.path.dirname(archive))

        status, h, body = self.alice("/download-folder", "-G", "--data-urlencode",
                                     f"path={archive}")
        self.assertEqual(status, 200)
        self.assertEqual(h["content-disposition"],
                         "attachment; filename=\"work.zip\"; filename*=UTF-8''work.zip")
        zpath = os.path.join(self.home.path, "got.zip")
        write(zpath, body)
        self.assertEqual(subprocess.run(["unzip", "-tq", zpath]).returncode, 0)
        names = zipfile.ZipFile(zpath).namelist()
        self.assertIn("work/report 2024.pdf", names)
        self.assertIn("work/sub/", names)
        self.assertNotIn("work/link-out", names)  # leads out of alice's grants
        for name in names:
            self.assertTrue(name.startswith("work/") and ".." not in name, name)
        self.assertEqual(zipfile.ZipFile(zpath).read("work/sub/inner.txt"), b"inner")
        self.assertIn(f"gzip folder({t}/work)", self.user_log())

        # Another user's archive is not alice's to fetch.
        mine = self.gzip(f"{t}/secret", who="local")
        self.assertEqual(mine["errCode"], 0, mine)
        self.assertIn("/zip/nologin/", mine["errMsg"])
        reply = self.json_of(self.alice("/download-folder", "-G", "--data-urlencode",
                                        f"path={mine['errMsg']}"))
        self.assertEqual(reply["errCode"], 1002)
        reply = self.json_of(self.alice("/download-folder", "-G", "--data-urlencode",
                                        f"path={self.tmp_storage}/zip/alice/../nologin/x"))
        self.assertEqual(reply["errCode"], 1002)

    def test_archive_refusals(self):
        t = self.tree
        self.assertEqual(self.gzip("/", who="local"),
                         {"errCode": 1, "errMsg": "folderPath(/)error"})
        self.assertEqual(self.gzip(f"{t}/work/sub/inner.txt"),
                         {"errCode": 1, "errMsg": f"folderPath({t}/work/sub/inner.txt) unexist"})
        self.assertEqual(self.gzip(f"{t}/secret")["errCode"], 1002)
        self.assertEqual(self.json_of(self.curl("/gzip-folder", "-d", f"path={t}/work",
                                                source="127.0.0.2")),
                         {"errCode": 1000, "errMsg": "未登录"})

    def test_browser_side_page(self):
        t = self.tree
        status, _, body = self.alice("/download-local-folder/", "-G", "--data-urlencode",
                                     f"path={t}/work")
        self.assertEqual(status, 200)
        page = body.decode()
        self.assertIn(f'data-path="{t}/work"', page)
        self.assertIn('data-name="work"', page)
        self.assertIn("/js/jszip.min.js", page)
        self.assertEqual(self.json_of(self.alice("/download-local-folder/?path=")),
                         {"errCode": 1, "errMsg": "path为空"})
        reply = self.json_of(self.alice("/api/qv/v1/download-local-folder/", "-G",
                                        "--data-urlencode", f"path={t}/work/none"))
        self.assertEqual(reply["errCode"], 1003)
        self.assertTrue(reply["errMsg"].startswith("获取状态失败"), reply)

    def test_browser_packs_the_folder(self):
        t = self.tree
        _, _, script = self.local("/js/jszip.min.js")
        if b"QvZipPlaceholder" in script:
            self.skipTest("the served jszip.min.js is the placeholder")
        downloads = tempfile.mkdtemp(prefix="qvhub-downloads-")
        browser = Chromium(downloads)
        try:
            browser.open(f"{self.base}/download-local-folder/?path={t}/work")
            target = os.path.join(downloads, "work.zip")
            deadline = time.time() + 60
            while time.time() < deadline and not os.path.exists(target):
                time.sleep(0.2)
            self.assertTrue(os.path.exists(target), os.listdir(downloads))
            got = zipfile.ZipFile(target)
            self.assertEqual(got.read("report 2024.pdf"), read(f"{t}/work/report 2024.pdf"))
            self.assertEqual(got.read("sub/inner.txt"), b"inner")
        finally:
            browser.close()
            shutil.rmtree(downloads, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

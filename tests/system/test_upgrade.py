import hashlib
import html
import io
import json
import os
import re
import shutil
import stat
import subprocess
import tarfile
import tempfile
import time
import zipfile

from browser import ServiceClass, account
from qvfixture import Fake, wait_for, wait_for_port

ADMIN, ALICE = "Adm1n!pass", "al1ce-pw"
WORKING = ("在线更新", "正在下载...", "正在解压...")
BUSY = "an upgrade is already running"


def spawn(b, path):
    """One request of that browser's session, running in the background."""
    return subprocess.Popen(["curl", "-s", "--max-time", "60", "-b", b.jar, "--interface",
                             b.source, b.base + path], stdout=subprocess.PIPE)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def make_zip(entries):
    """entries: (name, bytes or None for a folder, unix mode)."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name)
            info.external_attr = mode << 16
            info.create_system = 3
            z.writestr(info, data if data is not None else b"")
    return out.getvalue()


class UpgradeService(ServiceClass):
    """A service in a folder named like an installation, beside a fake package server."""
    accounts = [account("admin", ADMIN, localFilePath="/"), account("alice", ALICE)]
    dir_suffix = "-qvhub"
    endpoints = {}

    @classmethod
    def prepare(cls):
        cls.fake_dir = tempfile.mkdtemp(prefix="qvhub-fake-")
        os.makedirs(os.path.join(cls.fake_dir, "download"))
        cls.fake = Fake("upgrade_server.py", cls.fake_dir)
        port = str(cls.fake.port)
        cls.home.set_endpoints(versionPort=port, downloadPort=port, **cls.endpoints)
        cls.inst = os.path.basename(cls.home.path)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if hasattr(cls, "fake"):
            cls.fake.stop()
            shutil.rmtree(cls.fake_dir, ignore_errors=True)

    # --- helpers
    def put(self, rel, data):
        path = os.path.join(self.fake_dir, rel)
        with open(path, "wb") as f:
            f.write(data)

    def offer(self, version, zip_digest=None, tar_digest=None):
        """The version reply, then a version check that takes it in."""
        reply = {"errCode": 0, "errMsg": "", "version": version}
        if zip_digest:
            reply["sha256"] = zip_digest
        if tar_digest:
            reply["linuxSha256"] = tar_digest
        self.put("version.json", json.dumps(reply).encode())
        self.assertEqual(self.admin.json("/check-version"), {"errCode": 0, "errMsg": "success"})

    def message(self):
        status, _, body = self.admin.get("/about")
        self.assertEqual(status, 200)
        return html.unescape(re.search(r"id=\"upgrade-msg\" value=\"(.*?)\"", body).group(1))

    def outcome(self):
        result = []

        def done():
            result[:] = [self.message()]
            return result[0] not in WORKING
        wait_for(done, timeout=60, what="the end of the upgrade")
        return result[0]

    def read(self, *parts):
        with open(self.home.file(*parts), "rb") as f:
            return f.read()

    def write(self, data, *parts):
        os.makedirs(os.path.dirname(self.home.file(*parts)), exist_ok=True)
        with open(self.home.file(*parts), "wb") as f:
            f.write(data)

    def package(self, extra=()):
        pad = os.urandom(1 << 20)
        return make_zip([
            (f"{self.inst}/", None, 0o40755),
            (f"{self.inst}/ReadMe.txt", b"new readme", 0o100644),
            (f"{self.inst}/conf/cert.pem", b"new cert", 0o100644),
            (f"{self.inst}/conf/key.pem", b"new key", 0o100600),
            (f"{self.inst}/conf/icon/favicon.png", b"new icon", 0o100644),
            (f"{self.inst}/bin/tool", b"#!/bin/sh\n", 0o104755),
            (f"{self.inst}/static/pad.bin", pad, 0o100644),
            *extra,
        ])

    def setUp(self):
        self.admin = self.signed_in("admin", ADMIN)
        self.write(b"old readme", "ReadMe.txt")
        self.write(b"old cert", "conf", "cert.pem")
        self.write(b"old icon", "conf", "icon", "favicon.png")
        try:
            os.unlink(os.path.join(self.fake_dir, "delay"))
        except FileNotFoundError:
            pass



class OnlineUpgradeTest(UpgradeService):
    def test_version_check_posts_the_identity_and_keeps_the_answer(self):
        self.offer("v4.0.10")
        self.assertEqual(self.admin.json("/get-version"),
                         {"currentVersion": "v4.0.3", "newVersion": "v4.0.10", "errCode": 0,
                          "errMsg": "success"})
        with open(os.path.join(self.fake_dir, "requests.jsonl"), encoding="utf-8") as f:
            form = json.loads(f.readlines()[-1])
        self.assertEqual((form["token"], form["version"]), ("kqwmzrtpxy", "v4.0.3"))
        self.assertRegex(form["uid"], r"^[0-9a-f]{32}$")
        self.assertEqual(set(form), {"name", "uid", "os", "platform", "kernelArch", "version",
                                     "token"})
        # A refusal is answered with its text and changes neither the version nor the message.
        self.admin.get("/upgrade")  # no local package: a message to keep
        self.assertEqual(self.message(), "文件不存在")
        self.put("version.json", json.dumps(
            {"errCode": 1, "errMsg": "refused", "version": "v9.9.9"}).encode())
        anonymous = self.browser()
        # Without a session: the last answer, and no request of its own.
        asked = self.version_requests()
        self.assertEqual(anonymous.json("/check-version"), {"errCode": 0, "errMsg": "success"})
        self.assertEqual(self.version_requests(), asked)
        self.assertEqual(self.admin.json("/check-version"), {"errCode": 1, "errMsg": "refused"})
        self.assertEqual(anonymous.json("/check-version"), {"errCode": 1, "errMsg": "refused"})
        self.assertEqual(self.version_requests(), asked + 1)
        self.assertEqual(anonymous.json("/get-version")["newVersion"], "v4.0.10")
        self.assertEqual(self.message(), "文件不存在")

    def test_a_version_reply_of_the_wrong_kinds_is_refused_and_changes_nothing(self):
        self.offer("v4.0.10")
        good = '"errCode": 0, "errMsg": "m", "version": "v9.9.9"'
        for text in ['{"errCode": "0", "errMsg": "m", "version": "v9.9.9"}',
                     '{"errCode": 0.5, "errMsg": "m", "version": "v9.9.9"}',
                     '{"errCode": 9223372036854775808, "errMsg": "m", "version": "v9.9.9"}',
                     '{"errCode": 18446744073709551616, "errMsg": "m", "version": "v9.9.9"}',
                     '{"errCode": 1e309, "errMsg": "m", "version": "v9.9.9"}',
                     '{"errCode": null, "errMsg": "m", "version": "v9.9.9"}',
                     '{"errCode": 0, "errMsg": 5, "version": "v9.9.9"}',
                     '{"errCode": 0, "errMsg": "m", "version": ["v9.9.9"]}',
                     '{"errCode": 0, "errMsg": "m"}',
                     "{" + good + ', "sha256": 5}',
                     "{" + good + ', "linuxSha256": "' + "g" * 64 + '"}',
                     "[" + good.replace(": ", ",") + "]", "{}", "5", "null"]:
            self.put("version.json", text.encode())
            self.assertEqual(self.admin.json("/check-version"),
                             {"errCode": 1, "errMsg": "parse version reply error"}, text)
        self.assertEqual(self.browser().json("/get-version")["newVersion"], "v4.0.10")

    def test_version_checks_at_the_same_time_share_one_request(self):
        self.put("version.json", json.dumps(
            {"errCode": 0, "errMsg": "", "version": "v4.0.10"}).encode())
        self.assertEqual(self.admin.json("/check-version"), {"errCode": 0, "errMsg": "success"})
        # A silent version server: each request ends at the client's time limit.
        self.put("version-delay", b"10")
        self.addCleanup(os.unlink, os.path.join(self.fake_dir, "version-delay"))
        asked = self.version_requests()
        admins = [spawn(self.admin, "/check-version") for _ in range(10)]
        visitors = [spawn(self.browser(), "/check-version") for _ in range(40)]
        # Visitors are answered from memory, not held by the request running for the
        # administrators, and other pages answer meanwhile.
        status, _, _ = self.browser().get("/api/qv/v1/get-softwareInfo")
        self.assertEqual(status, 200)
        for v in visitors:
            out, _ = v.communicate(timeout=60)
            self.assertEqual(json.loads(out), {"errCode": 0, "errMsg": "success"})
        answers = []
        for a in admins:
            out, _ = a.communicate(timeout=60)
            answers.append(json.loads(out))
        self.assertEqual(answers[0]["errCode"], 1, answers[0])
        self.assertIn("timed out", answers[0]["errMsg"])
        # Those that asked at the same time share the answer of one request (a slow start of
        # the curl processes may split them over two).
        self.assertLessEqual(self.version_requests() - asked, 2)
        self.assertLessEqual(len({a["errMsg"] for a in answers}), 2)

    def version_requests(self):
        try:
            with open(os.path.join(self.fake_dir, "requests.jsonl"), encoding="utf-8") as f:
                return len(f.readlines())
        except FileNotFoundError:
            return 0

    def test_online_upgrade_replaces_files_keeps_copies_and_is_cleaned_up_at_the_next_start(self):
        pkg = self.package()
        self.put("download/qvhub-windows-v4.0.9.zip", pkg)
        self.offer("v4.0.9", zip_digest=sha256(pkg))
        self.put("delay", b"1.5")
        self.assertEqual(self.admin.json("/upgrade-qvhubFile"), {"errCode": 0, "errMsg": "success"})
        # One upgrade at a time, whichever route asks.
        self.assertEqual(self.admin.json("/upgrade-qvhubFile"), {"errCode": 1, "errMsg": BUSY})
        self.assertEqual(self.admin.json("/upgrade"), {"errCode": 1, "errMsg": BUSY})
        self.assertEqual(self.outcome(), "请重启软件")

        self.assertEqual(self.read("ReadMe.txt"), b"new readme")
        self.assertEqual(self.read("ReadMe.txt.qv"), b"old readme")
        self.assertEqual(self.read("conf", "cert.pem"), b"old cert")
        self.assertFalse(os.path.exists(self.home.file("conf", "cert.pem.qv")))
        self.assertFalse(os.path.exists(self.home.file("conf", "key.pem")))
        self.assertEqual(self.read("conf", "icon", "favicon.png"), b"new icon")
        self.assertFalse(os.path.exists(self.home.file("conf", "icon", "favicon.png.qv")))
        self.assertEqual(stat.S_IMODE(os.stat(self.home.file("bin", "tool")).st_mode), 0o755)
        self.assertTrue(os.path.exists(self.home.file("upgrade.lock")))
        for gone in ("qvhub-windows-tmp.zip", "qvhub-windows-tmp.zip.part", ".upgrade-staging"):
            self.assertFalse(os.path.exists(self.home.file(gone)), gone)

        self.home.stop()
        self.home.start()
        wait_for_port(self.port, timeout=60, proc=self.home.proc)
        for gone in ("upgrade.lock", "ReadMe.txt.qv"):
            self.assertFalse(os.path.exists(self.home.file(gone)), gone)
        self.assertEqual(self.read("ReadMe.txt"), b"new readme")

    def test_packages_that_fail_a_check_replace_nothing(self):
        outside = os.path.join(os.path.dirname(self.home.path), f"{self.inst}-escape.txt")
        good = self.package()
        cases = [
            ("digest", good, sha256(b"other"), "下载失败:the package's SHA-256 digest does not match"),
            ("missing", None, sha256(good), "下载失败:the download server answered HTTP 404"),
            ("short", b"x" * 1048575, sha256(b"x" * 1048575), "下载失败,文件不存在"),
            ("not a zip", b"x" * 1048576, sha256(b"x" * 1048576), "解压失败:"),
            ("escape", self.package([(f"{self.inst}/../{self.inst}-escape.txt", b"out", 0o100644)]),
             None, "解压失败:illegal file path: "),
            ("absolute", self.package([(outside, b"out", 0o100644)]), None,
             "解压失败:illegal file path: "),
            ("link", self.package([(f"{self.inst}/link", b"/etc", 0o120777)]), None,
             "解压失败:illegal file type: "),
        ]
        for i, (what, pkg, digest, message) in enumerate(cases):
            with self.subTest(what):
                version = f"v4.1.{i}"
                if pkg is not None:
                    self.put(f"download/qvhub-windows-{version}.zip", pkg)
                self.offer(version, zip_digest=digest or sha256(pkg))
                self.assertEqual(self.admin.json("/upgrade-qvhubFile")["errCode"], 0)
                self.assertTrue(self.outcome().startswith(message), self.message())
                self.assertEqual(self.read("ReadMe.txt"), b"old readme")
                self.assertFalse(os.path.exists(self.home.file("ReadMe.txt.qv")))
                self.assertFalse(os.path.exists(outside))
                self.assertFalse(os.path.exists(self.home.file("upgrade.lock")))
                self.assertFalse(os.path.exists(self.home.file(".upgrade-staging")))

    def test_local_package(self):
        self.assertEqual(self.admin.get("/upgrade")[2], "")
        self.assertEqual(self.message(), "文件不存在")
        self.write(self.package(), "qvhub-tmp.zip")
        self.assertEqual(self.admin.get("/upgrade")[2], "")
        self.assertEqual(self.message(), "请重启软件")
        self.assertEqual(self.read("ReadMe.txt"), b"new readme")
        self.assertFalse(os.path.exists(self.home.file("qvhub-tmp.zip")))
        os.unlink(self.home.file("upgrade.lock"))
        os.unlink(self.home.file("ReadMe.txt.qv"))

    def test_linux_tarball(self):
        def tarball(members):
            out = io.BytesIO()
            with tarfile.open(fileobj=out, mode="w:gz") as t:
                for name, data, link in members:
                    info = tarfile.TarInfo(name)
                    if link:
                        info.type, info.linkname = tarfile.SYMTYPE, link
                    else:
                        info.size, info.mode = len(data), 0o4755
                    t.addfile(info, io.BytesIO(data) if data else None)
            return out.getvalue()
        good = tarball([(f"{self.inst}/ReadMe.txt", b"linux readme", None),
                        (f"{self.inst}/conf/cert.pem", b"new cert", None)])
        bad = tarball([(f"{self.inst}/ReadMe.txt", b"linux readme", None),
                       (f"{self.inst}/etc", None, "/etc")])
        for data, code, message in ((bad, "1", "illegal file type: "), (good, "0", "success")):
            with self.subTest(code=code):
                self.put("download/qvhub-linux-v1.6.3.tar.gz", data)
                self.offer("v4.0.9", tar_digest=sha256(data))
                self.assertEqual(self.admin.json("/get-qvhubFile"),
                                 {"errCode": "0", "errMsg": "success"})
                answer = self.admin.json("/unzip-qvhubFile")
                self.assertEqual(answer["errCode"], code)
                self.assertTrue(answer["errMsg"].startswith(message), answer)
        self.assertEqual(self.read("ReadMe.txt"), b"linux readme")
        self.assertEqual(self.read("ReadMe.txt.qv"), b"old readme")
        self.assertEqual(self.read("conf", "cert.pem"), b"old cert")
        self.assertEqual(stat.S_IMODE(os.stat(self.home.file("ReadMe.txt")).st_mode) & 0o7000, 0)
        os.unlink(self.home.file("ReadMe.txt.qv"))
        # A tarball with another digest is not kept.
        self.offer("v4.0.9", tar_digest=sha256(b"other"))
        answer = self.admin.json("/get-qvhubFile")
        self.assertEqual(answer["errCode"], "1")

    def test_refusals(self):
        anonymous = self.browser()
        alice = self.signed_in("alice", ALICE)
        for route in ("/upgrade-qvhubFile", "/upgrade", "/get-qvhubFile", "/unzip-qvhubFile"):
            with self.subTest(route):
                self.assertEqual(anonymous.json(route), {"errCode": 1, "errMsg": "未登录"})
                self.assertEqual(alice.json(route), {"errCode": 1010, "errMsg": "没有管理员权限"})


class DownloadFallbackTest(UpgradeService):
    # The name does not resolve (the resolver endpoint is closed): the fallback serves.
    endpoints = {"downloadServer": "dl.invalid"}

    def test_a_failed_look_up_downloads_from_the_fallback_address(self):
        pkg = self.package()
        self.put("download/qvhub-windows-v4.0.9.zip", pkg)
        self.offer("v4.0.9", zip_digest=sha256(pkg))
        self.assertEqual(self.admin.json("/upgrade-qvhubFile"), {"errCode": 0, "errMsg": "success"})
        self.assertEqual(self.outcome(), "请重启软件")
        self.assertEqual(self.read("ReadMe.txt"), b"new readme")
        self.assertIn("GetDnsIP(dl.invalid) error(", self.home.service_log())

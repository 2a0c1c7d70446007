"""The peer sync routes over HTTP against the real service (curl), and the peer sync
client (through a small probe program) against a second service."""

import hashlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from qvfixture import Fake, ProgramDir, free_port, wait_for, wait_for_port
from browser import Browser
from webstart import curl

PASSWORD = "Sync-Test-7"
PROBE = os.environ.get("QVHUB_SYNC_PROBE", "")


def digest(text):
    return hashlib.md5(text.encode()).hexdigest()


def write(path, data=b"x"):
    with open(path, "wb") as f:
        f.write(data)


def start_service(tree, file_switch=True):
    """A service with alice (work/ writable, ro/ read-only, nodel/ without delete) and bob
    (own file switch off); (home, base address)."""
    home = ProgramDir()
    storage = home.file("tmpStorage")
    os.makedirs(storage, exist_ok=True)
    port = free_port()
    grants = [{"dir": f"{tree}/work", "fileName": "/work"},
              {"dir": f"{tree}/ro", "fileName": "/ro", "readOnly": True},
              {"dir": f"{tree}/nodel", "fileName": "/nodel", "noDelete": True}]
    alice = {"username": "alice", "password": digest(PASSWORD), "status": True,
             "roleStatus": "on", "localFileSwitch": True, "localDir": grants,
             "localFilePath": "|".join(g["dir"] for g in grants)}
    bob = dict(alice, username="bob", localFileSwitch=False)
    dave = dict(alice, username="dave")  # the lock-out case has him to itself
    admin = {"username": "admin", "password": digest(PASSWORD), "roleStatus": "on",
             "localFilePath": "/"}
    home.write_json(os.path.join("conf", "qvhub.cfg"), {
        "admin": {"username": "admin", "webPort": port, "webdavSwitch": False,
                  "FileSwitch": file_switch, "tmpStorage": storage},
        "user": [admin, alice, bob, dave]})
    home.start()
    wait_for_port(port, timeout=60, proc=home.proc)
    return home, f"http://127.0.0.1:{port}"


def make_tree():
    t = tempfile.mkdtemp(prefix="qvhub-sync-")
    for d in ("work/sub", "work/hidden", "work/empty", "ro", "nodel", "secret"):
        os.makedirs(os.path.join(t, d))
    for f in ("work/sub/b", "work/sub/a", "work/sub/B", "work/hidden/.x", "work/hidden/$x",
              "work/file", "ro/r", "nodel/n", "secret/s"):
        write(os.path.join(t, f))
    os.symlink(os.path.join(t, "secret"), os.path.join(t, "work", "out"))
    return t


def post(base, route, **form):
    args = []
    for key, value in form.items():
        args += ["--data-urlencode", f"{key}={value}"]
    status, body = curl(base + route, *args)
    assert status == 200, (status, body)
    return body


class PeerSyncRoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = make_tree()
        cls.home, cls.base = start_service(cls.tree)

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()
        shutil.rmtree(cls.tree, ignore_errors=True)

    def token(self, user="alice"):
        r = json.loads(post(self.base, "/get-filesync-token", username=user,
                            password=digest(PASSWORD)))
        self.assertEqual(r["errCode"], 0, r)
        return r["token"]

    def call(self, route, user="alice", **form):
        body = post(self.base, route, username=user, token=self.token(user), **form)
        reply = json.loads(body)
        # Keys in alphabetical order.
        self.assertEqual(list(reply), sorted(reply), body)
        return reply

    def p(self, rel):
        return os.path.join(self.tree, rel)

    def test_token_route(self):
        for form, msg in (({"username": "alice"}, "username or password is null"),
                          ({"password": digest(PASSWORD)}, "username or password is null"),
                          ({"username": "carol", "password": "x"}, "name unexist"),
                          ({"username": "alice", "password": PASSWORD}, "auth failed")):
            with self.subTest(form=form):
                r = json.loads(post(self.base, "/get-filesync-token", **form))
                self.assertEqual((r["errCode"], r["errMsg"]), (1, msg))
        body = post(self.base, "/get-filesync-token", username="alice", password=digest(PASSWORD))
        r = json.loads(body)
        self.assertEqual(list(r), ["errCode", "errMsg", "token"])
        self.assertEqual((r["errCode"], r["errMsg"], len(r["token"])), (0, "success", 16))
        # Bob's own switch is off: he gets a token, but every other route refuses.
        r = self.call("/file-stat", user="bob", path=self.p("work"))
        self.assertEqual((r["errCode"], r["errMsg"]), (1001, "未激活文件服务"))
        r = json.loads(post(self.base, "/file-stat", username="alice", token="0" * 16,
                            path=self.p("work")))
        self.assertEqual((r["errCode"], r["errMsg"]), (1, "token is error"))

    def test_token_lock_out(self):
        """Wrong digests count toward the sign-in lock-out: the route guesses no faster
        than the sign-in page, and a locked account gets no token."""
        for _ in range(5):
            r = json.loads(post(self.base, "/get-filesync-token", username="dave",
                                password=digest("guess")))
            self.assertEqual((r["errCode"], r["errMsg"]), (1, "auth failed"))
        r = json.loads(post(self.base, "/get-filesync-token", username="dave",
                            password=digest(PASSWORD)))
        self.assertEqual((r["errCode"], r["errMsg"]), (1, "auth failed"))
        self.assertNotIn("token", r)
        # The sign-in page sees the same lock.
        b = Browser(self.base)
        try:
            r = b.sign_in("dave", PASSWORD)
        finally:
            b.close()
        self.assertNotEqual(r["errCode"], 0, r)
        self.assertIn("解锁", r["errMsg"])

    def test_path_refusals(self):
        climbs = [self.p("work") + "/../secret/s", self.p("work").replace("/", "\\") +
                  "\\..\\secret\\s", self.p("work/out/s"), "relative/path",
                  # A name the other platform splits at "\\" climbs nowhere, not even
                  # within the grant.
                  self.p("work") + "/x\\..\\..\\secret\\s",
                  self.p("work") + "/sub/x\\..\\..\\climbed"]
        for route in ("/file-stat", "/read-dir", "/remove-all", "/mkdir-all"):
            for path in climbs:
                with self.subTest(route=route, path=path):
                    r = self.call(route, path=path)
                    self.assertEqual(r["errCode"], 1002, r)
        for path in climbs:
            with self.subTest(route="upload", path=path):
                self.assertEqual(self.upload(path, b"bad")["errCode"], 1002)
        self.assertTrue(os.path.exists(self.p("secret/s")))
        self.assertFalse(os.path.exists(self.p("work/climbed")))
        r = self.call("/mkdir-all", path=self.p("ro/new"))
        self.assertEqual((r["errCode"], r["errMsg"]), (1005, "操作失败，权限为只读"))
        r = self.call("/remove-all", path=self.p("nodel/n"))
        self.assertEqual((r["errCode"], r["errMsg"]), (1009, "操作失败，没有删除权限"))
        self.assertTrue(os.path.exists(self.p("nodel/n")))

    def test_listing_and_stat(self):
        r = self.call("/read-dir", path=self.p("work/sub"))
        self.assertEqual([e["name"] for e in r["data"]], ["B", "a", "b"])
        self.assertEqual(list(r["data"][0]), ["isDir", "modTime", "name", "size"])
        r = self.call("/read-dir", path=self.p("work/hidden"))
        self.assertEqual((r["errCode"], r["data"]), (0, None))
        r = self.call("/read-dir", path=self.p("work//sub/./"))
        self.assertEqual(len(r["data"]), 3)
        r = self.call("/file-stat", path=self.p("work/file"))
        self.assertEqual(r["data"]["name"], "file")
        self.assertEqual(r["data"]["size"], 1)
        self.assertFalse(r["data"]["isDir"])
        r = self.call("/file-stat", path=self.p("work/none"))
        self.assertEqual((r["errCode"], r["errMsg"]), (1, "failed"))
        r = self.call("/file-stat", path="")
        self.assertEqual((r["errCode"], r["errMsg"]), (1, "failed"))

    def test_remove_and_mkdir(self):
        r = self.call("/remove-all", path=self.p("work/none"))
        self.assertEqual((r["errCode"], r["errMsg"]), (0, "success"))
        r = self.call("/remove-all", path="")
        self.assertEqual((r["errCode"], r["errMsg"]), (0, "success"))
        r = self.call("/mkdir-all", path=self.p("work/file"))
        self.assertEqual((r["errCode"], r["errMsg"]), (1, "failed"))
        r = self.call("/mkdir-all", path="")
        self.assertEqual((r["errCode"], r["errMsg"]), (1, "failed"))
        r = self.call("/mkdir-all", path=self.p("work/m/n/o"))
        self.assertEqual(r["errCode"], 0)
        self.assertTrue(os.path.isdir(self.p("work/m/n/o")))
        r = self.call("/remove-all", path=self.p("work/m"))
        self.assertEqual(r["errCode"], 0)
        self.assertFalse(os.path.exists(self.p("work/m")))

    def upload(self, path, data, mod_time=None, file_first=False):
        src = os.path.join(self.home.path, "upload-src")
        write(src, data)
        fields = ["-F", "username=alice", "-F", f"token={self.token()}", "-F", f"path={path}"]
        if mod_time is not None:
            fields += ["-F", f"modTime={mod_time}"]
        part = ["-F", f"upload=@{src}"]
        status, body = curl(self.base + "/upload-http-file",
                            *(part + fields if file_first else fields + part))
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_upload(self):
        target = self.p("work/up/deep/f.bin")
        r = self.upload(target, b"hello", mod_time=1234567890)
        self.assertEqual((r["errCode"], r["errMsg"]), (0, "上传成功"))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"hello")
        self.assertEqual(int(os.stat(target).st_mtime), 1234567890)
        r = self.upload(target, b"again", mod_time="soon", file_first=True)
        self.assertEqual((r["errCode"], r["errMsg"]), (0, "上传成功"))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"again")
        self.assertGreater(os.stat(target).st_mtime, time.time() - 600)
        r = self.upload(self.p("work/sub"), b"x")
        self.assertEqual(r["errCode"], 1)
        self.assertTrue(os.path.isdir(self.p("work/sub")))
        self.assertEqual(self.upload(self.p("ro/r"), b"bad", file_first=True)["errCode"], 1005)
        with open(self.p("ro/r"), "rb") as f:
            self.assertEqual(f.read(), b"x")
        # Nothing stays behind in the folders or the temporary storage.
        self.assertEqual(sorted(os.listdir(self.p("work/up/deep"))), ["f.bin"])
        self.assertEqual(os.listdir(self.p("ro")), ["r"])

    def test_a_file_ahead_of_an_unproved_caller_is_cut_short(self):
        storage = self.home.file("tmpStorage")
        src = os.path.join(self.home.path, "big-src")
        write(src, b"z" * (40 << 20))
        target = self.p("work/big.bin")
        most, done = [0], threading.Event()

        fds = f"/proc/{self.home.proc.pid}/fd"

        def watch():
            # Staging files have no name: the service's open descriptors show them.
            while not done.is_set():
                held = 0
                for fd in os.listdir(fds):
                    try:
                        if os.readlink(os.path.join(fds, fd)).startswith(storage):
                            held += os.stat(os.path.join(fds, fd)).st_size
                    except OSError:
                        pass
                most[0] = max(most[0], held)
                time.sleep(0.002)
        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            status, body = curl(self.base + "/upload-http-file", "-F", f"upload=@{src}",
                                "-F", "username=alice", "-F", "token=not-the-token",
                                "-F", f"path={target}")
        finally:
            done.set()
            watcher.join()
        self.assertLess(most[0], 8 << 20)
        # Refused once the few MiB allowed ahead of the name and token are spent, with
        # nothing left behind; a refused caller never reaches the target.
        if status == 200:
            self.assertNotEqual(json.loads(body)["errCode"], 0, body)
        self.assertFalse(os.path.exists(target))
        self.assertEqual(os.listdir(storage), [])
        self.assertFalse(any("big" in n for n in os.listdir(self.p("work"))))
        self.assertTrue(self.home.proc.poll() is None)

    def test_upload_cut_halfway(self):
        target = self.p("work/cut.bin")
        write(target, b"old")
        token = self.token()
        boundary = "cutboundary"
        head = "".join(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n{v}\r\n"
                       for k, v in (("username", "alice"), ("token", token), ("path", target)))
        head += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"upload\"; "
                 f"filename=\"cut.bin\"\r\n\r\n")
        port = int(self.base.rsplit(":", 1)[1])
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall((f"POST /upload-http-file HTTP/1.1\r\nHost: x\r\n"
                       f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                       f"Content-Length: 1000000\r\n\r\n{head}").encode() + b"n" * 300000)
            time.sleep(0.5)

        def left():
            return sorted(n for n in os.listdir(self.p("work")) if "cut" in n or n.startswith("."))

        # The staged part goes once the service has seen the cut, on a loaded machine late.
        wait_for(lambda: left() == ["cut.bin"], 30, "the staged part removed")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.assertEqual(left(), ["cut.bin"])


@unittest.skipUnless(PROBE, "QVHUB_SYNC_PROBE not set")
class PeerSyncClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = make_tree()
        cls.home, cls.base = start_service(cls.tree)

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()
        shutil.rmtree(cls.tree, ignore_errors=True)

    def probe(self, *args, addr=None, password=PASSWORD):
        out = subprocess.run([PROBE, addr or self.base, "alice", digest(password), *args],
                             capture_output=True, text=True, timeout=120)
        # The client's own log lines go to standard output too; the probe's are JSON.
        lines = [line for line in out.stdout.splitlines() if line[:1] in ('"', "{")]
        self.assertTrue(lines, out.stderr)
        return [json.loads(line) for line in lines]

    def p(self, rel):
        return os.path.join(self.tree, rel)

    def test_new_client_reasons(self):
        self.assertEqual(self.probe()[0], "success")
        self.assertEqual(self.probe(password="wrong")[0], "failed (auth failed)")
        self.assertEqual(self.probe(addr=f"http://127.0.0.1:{free_port()}")[0], "post failed")
        # A page instead of JSON.
        self.assertEqual(self.probe(addr=self.base + "/nowhere")[0], "parse failed")

    def test_operations(self):
        self.assertEqual(self.probe("stat", self.p("work/none"))[1],
                         {"err": "path unexist (failed) \n"})
        self.assertEqual(self.probe("readdir", self.p("work/empty"))[1], {"ok": []})
        r = self.probe("readdir", self.p("work/sub"))[1]["ok"]
        self.assertEqual([e["name"] for e in r], ["B", "a", "b"])
        self.assertEqual(self.probe("mkdir", self.p("work/c/d"))[1], {"ok": True})
        self.assertTrue(os.path.isdir(self.p("work/c/d")))
        self.assertEqual(self.probe("mkdir", self.p("ro/c"))[1],
                         {"err": "mkdir failed (操作失败，权限为只读)"})
        self.assertEqual(self.probe("remove", self.p("work/c"))[1], {"ok": True})
        self.assertEqual(self.probe("upload", self.p("work/x"), self.tree)[1], {"err": "is dir"})
        self.assertFalse(os.path.exists(self.p("work/x")))
        # A refused upload is an error, never counted as synced.
        local = os.path.join(self.home.path, "local.bin")
        write(local, b"data" * 1000)
        os.utime(local, (1500000000, 1500000000))
        self.assertEqual(self.probe("upload", self.p("ro/x"), local)[1],
                         {"err": "upload failed (操作失败，权限为只读)"})
        self.assertEqual(self.probe("upload", self.p("work/got/x.bin"), local)[1], {"ok": True})
        st = os.stat(self.p("work/got/x.bin"))
        self.assertEqual((st.st_size, int(st.st_mtime)), (4000, 1500000000))
        r = self.probe("stat", self.p("work/got/x.bin"))[1]["ok"]
        self.assertEqual((r["size"], r["modTime"], r["isDir"], r["mode"]),
                         (4000, 1500000000, False, 0o664))


@unittest.skipUnless(PROBE, "QVHUB_SYNC_PROBE not set")
class PeerSyncClientRepliesTest(unittest.TestCase):
    """A peer's reply with values out of range is the call's error, never a wrong time."""

    def test_times_out_of_range(self):
        # Any fake answers with the scripted replies; the peer is one of them.
        peer = Fake("pubyun.py")
        try:
            addr = f"http://127.0.0.1:{peer.port}"
            for mod_time, want in [
                    (10**12, {"err": "json parse error:modTime out of range: 1000000000000"}),
                    (-10**12, {"err": "json parse error:modTime out of range: -1000000000000"}),
                    (2**63, {"err": "json parse error:\"modTime\" not an integer in range"}),
                    ("5", {"err": "json parse error:\"modTime\" not an integer in range"})]:
                stat = {"name": "x", "size": 1, "modTime": mod_time, "isDir": False}
                replies = [{"body": json.dumps({"errCode": 0, "errMsg": "", "token": "t"})},
                           {"body": json.dumps({"errCode": 0, "errMsg": "", "data": stat})}]
                status, _ = curl(f"{addr}/_control/replies", "-d", json.dumps(replies))
                self.assertEqual(status, 200)
                out = subprocess.run([PROBE, addr, "alice", "d", "stat", "/x"],
                                     capture_output=True, text=True, timeout=60)
                lines = [json.loads(line) for line in out.stdout.splitlines()
                         if line[:1] in ('"', "{")]
                self.assertEqual(lines[-1], want, out.stderr)
        finally:
            peer.stop()


class PeerSyncRestartTest(unittest.TestCase):
    """A token from before a restart is refused; the global switch off refuses all."""

    def test_restart_and_switch(self):
        tree = make_tree()
        try:
            home, base = start_service(tree)
            r = json.loads(post(base, "/get-filesync-token", username="alice",
                                password=digest(PASSWORD)))
            old = r["token"]
            home.stop()
            home.start()
            wait_for_port(int(base.rsplit(":", 1)[1]), timeout=60, proc=home.proc)
            r = json.loads(post(base, "/file-stat", username="alice", token=old,
                                path=f"{tree}/work"))
            self.assertEqual((r["errCode"], r["errMsg"]), (1, "token is error"))
            home.remove()
            home, base = start_service(tree, file_switch=False)
            r = json.loads(post(base, "/get-filesync-token", username="alice",
                                password=digest(PASSWORD)))
            self.assertEqual((r["errCode"], r["errMsg"]), (1, "未开启文件管理服务"))
            for route in ("/file-stat", "/read-dir", "/remove-all", "/mkdir-all"):
                r = json.loads(post(base, route, username="alice", token=old,
                                    path=f"{tree}/work"))
                self.assertEqual((r["errCode"], r["errMsg"]), (1001, "未开启文件管理服务"))
            home.remove()
        finally:
            shutil.rmtree(tree, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()

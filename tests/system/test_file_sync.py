"""Sync tasks over curl against the real service, and a task copying a tree into a second
service on loopback through its peer sync routes."""

import hashlib
import json
import os
import shutil
import socket
import tempfile
import time
import unittest

from browser import Browser, ServiceClass, account
from qvfixture import ProgramDir, free_port, wait_for, wait_for_port

PASSWORD = "Sync-Admin-3"
PEER_PASSWORD = "Peer-Pass-5"


def digest(text):
    return hashlib.md5(text.encode()).hexdigest()


def write(path, data=b"x", mtime=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def set_timings(home, **timings):
    path = home.file("conf", "service.json")
    with open(path, encoding="utf-8") as f:
        config = json.load(f)
    config["syncTimings"] = timings
    home.write_json(os.path.join("conf", "service.json"), config)


TASK = {"name": "t", "localPath": "/tmp/none", "remoteAddr": "http://127.0.0.1:9///",
        "remotePath": "/r", "remoteUsername": "u", "remotePassword": "secret-pw",
        "scanTime": "300"}


class SyncApiTest(ServiceClass):
    accounts = [account("admin", PASSWORD), account("bob", "Bob-Pass-1")]

    def admin(self):
        b = self.browser()
        self.assertEqual(b.sign_in("admin", PASSWORD)["errCode"], 0)
        return b

    def post(self, b, route, **form):
        status, _, body = b.post(route, **form)
        self.assertEqual(status, 200, body)
        r = json.loads(body)
        return r["errCode"], r["errMsg"]

    def tasks(self, b):
        return b.json("/api/qv/v1/file-sync")["data"]

    def stored(self):
        with open(self.home.file("conf", "qvhub.cfg"), encoding="utf-8") as f:
            return json.load(f)["fileSyncConfig"]

    def test_task_answers(self):
        b = self.admin()
        for scan, suffix in (("0", "(1-999999)"), ("1000000", "(1-999999)"), ("-5", "(1-999999)"),
                             ("abc", ""), ("12s", ""), ("", "")):
            with self.subTest(scanTime=scan):
                self.assertEqual(self.post(b, "/add-file-sync-task", **dict(TASK, scanTime=scan)),
                                 (1, f"scanTime({scan}) is error{suffix}"))
        self.assertEqual(self.post(b, "/add-file-sync-task", **dict(TASK, name="")),
                         (1, "name is null"))
        self.assertEqual(self.post(b, "/api/qv/v1/add-file-sync-task", **TASK), (0, "success"))
        self.assertEqual(self.post(b, "/add-file-sync-task", **TASK), (1, "t exist"))
        t = self.tasks(b)["t"]
        self.assertEqual((t["RemoteAddr"], t["Channel"], t["ScanTime"], t["Switch"]),
                         ("http://127.0.0.1:9", 2, 300, True))
        self.assertEqual(sorted(t), sorted(["Name", "Channel", "LocalPath", "RemoteAddr",
                                            "RemotePath", "RemoteUsername", "Switch", "Status",
                                            "Session", "SucCount", "ScanTime", "FirstScan"]))
        stored = self.stored()
        self.assertEqual(list(stored), ["index", "Switch", "SyncMutex", "SyncNode"])
        self.assertEqual(stored["SyncMutex"], {})
        self.assertEqual(stored["SyncNode"]["t"]["RemotePassword"], digest("secret-pw"))
        self.assertIsNone(stored["SyncNode"]["t"]["HttpClient"])

        self.assertEqual(self.post(b, "/update-file-sync-task", **TASK), (1, "请先停止任务"))
        self.assertEqual(self.post(b, "/update-file-sync-task", **dict(TASK, name="x")),
                         (1, "xnot exist"))
        self.assertEqual(self.post(b, "/start-file-sync", name="t"), (0, "任务已开启"))
        # Names only where they are not read.
        self.assertEqual(self.post(b, "/start-file-sync?name=t"), (1, "name is null"))
        status, _, body = b.request("/delete-file-sync-task", "-X", "DELETE", "-d", "name=t")
        self.assertEqual(json.loads(body)["errMsg"], "name is null")
        status, _, body = b.request("/delete-file-sync-task?name=t", "-X", "DELETE")
        self.assertEqual(json.loads(body)["errMsg"], "请先停止任务")
        self.assertEqual(self.post(b, "/stop-file-sync", name="t"), (0, "操作成功"))
        # "***" is what the page shows for a stored password: it keeps the digest.
        self.assertEqual(self.post(b, "/update-file-sync-task",
                                   **dict(TASK, remotePassword="***", localPath="C:\\\\a\\b")),
                         (0, "success"))
        node = self.stored()["SyncNode"]["t"]
        self.assertEqual((node["RemotePassword"], node["LocalPath"], node["Status"]),
                         (digest("secret-pw"), "C:/a/b", "已更新"))
        self.assertEqual(self.post(b, "/stop-file-sync", name="t"), (0, "操作成功"))
        status, _, body = b.request("/api/qv/v1/delete-file-sync-task?name=t", "-X", "DELETE")
        self.assertEqual(json.loads(body)["errMsg"], "success")
        self.assertEqual(self.tasks(b), {})
        self.assertEqual(self.post(b, "/stop-file-sync", name="t"), (1, "tnot exist"))
        for route in ("/start-global-file-sync", "/start-global-file-sync",
                      "/stop-global-file-sync", "/stop-wifi-file-sync", "/start-wifi-file-sync"):
            self.assertEqual(self.post(b, route), (0, "success"))
        page = b.json("/api/qv/v1/file-sync")
        self.assertEqual((page["globalSwitch"], page["wifiFileSyncFlag"], page["currentNetwork"],
                          page["gDefaultLocalDir"], page["isMobileServer"]),
                         (False, True, "wifi", "/", False))
        # Nothing answers the digest.
        self.assertNotIn(digest("secret-pw"), json.dumps(page))

    def test_sessions_and_rights(self):
        anon = self.browser()
        self.assertEqual(anon.json("/api/qv/v1/file-sync"), {"errCode": 1000, "errMsg": "no login"})
        for route in ("/add-file-sync-task", "/api/qv/v1/start-global-file-sync"):
            status, _, body = anon.post(route, **TASK)
            self.assertEqual(status, 200)
            self.assertIn("<html", body.lower())
        status, _, body = anon.get("/file-sync")
        self.assertIn("<html", body.lower())
        user = self.signed_in("bob", "Bob-Pass-1")
        refused = {"errCode": 1010, "errMsg": "没有管理员权限"}
        self.assertEqual(user.json("/file-sync"), refused)
        self.assertEqual(user.json("/api/qv/v1/file-sync"), refused)
        for route in ("/start-file-sync", "/stop-file-sync", "/add-file-sync-task",
                      "/update-file-sync-task", "/start-global-file-sync",
                      "/stop-global-file-sync", "/start-wifi-file-sync", "/stop-wifi-file-sync"):
            with self.subTest(route=route):
                status, _, body = user.post(route, **TASK)
                self.assertEqual(json.loads(body), refused)
        status, _, body = user.request("/delete-file-sync-task?name=t", "-X", "DELETE")
        self.assertEqual(json.loads(body), refused)
        status, _, body = self.admin().get("/file-sync")
        self.assertEqual(status, 200)
        self.assertIn("<title>同步管理</title>", body)


def start_peer(tree):
    """The second installation: alice may write under tree/dst."""
    home = ProgramDir()
    port = free_port()
    grants = [{"dir": f"{tree}/dst", "fileName": "/dst"}]
    alice = {"username": "alice", "password": digest(PEER_PASSWORD), "status": True,
             "roleStatus": "on", "localFileSwitch": True, "localDir": grants,
             "localFilePath": f"{tree}/dst"}
    home.write_json(os.path.join("conf", "qvhub.cfg"), {
        "admin": {"username": "admin", "webPort": port, "webdavSwitch": False,
                  "FileSwitch": True, "tmpStorage": home.file("tmpStorage")},
        "user": [account("admin", PASSWORD), alice]})
    home.start()
    wait_for_port(port, timeout=60, proc=home.proc)
    return home, port


class PeerPairCase(ServiceClass):
    """This service and a peer service; tasks copy into the peer's tree/dst/copy."""

    accounts = [account("admin", PASSWORD)]

    @classmethod
    def prepare(cls):
        set_timings(cls.home, tick=150, failWait=600)
        cls.tree = tempfile.mkdtemp(prefix="qvhub-filesync-")
        os.makedirs(os.path.join(cls.tree, "dst", "copy"))
        cls.peer, cls.peer_port = start_peer(cls.tree)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.peer.remove()
        shutil.rmtree(cls.tree, ignore_errors=True)


class SyncToPeerTest(PeerPairCase):
    """A task on this service copies a tree into the peer service."""

    @classmethod
    def prepare(cls):
        super().prepare()
        os.makedirs(os.path.join(cls.tree, "dst", "other", "f"))  # a folder where a file goes

    def p(self, *parts):
        return os.path.join(self.tree, *parts)

    def status(self, b, name):
        return b.json("/api/qv/v1/file-sync")["data"][name]["Status"]

    def wait_status(self, b, name, want, timeout=60):
        wait_for(lambda: self.status(b, name) == want, timeout, f"{name} status {want}")

    def add(self, b, name, local, remote):
        status, _, body = b.post("/add-file-sync-task", name=name, localPath=local,
                                 remoteAddr=f"http://127.0.0.1:{self.peer_port}/",
                                 remotePath=remote, remoteUsername="alice",
                                 remotePassword=PEER_PASSWORD, scanTime="1")
        self.assertEqual(json.loads(body)["errCode"], 0, body)

    def test_sync_to_peer(self):
        src = self.p("src")
        for rel, size in (("a.txt", 5), ("sub/b.bin", 3000), (".gitignore", 1), ("$data", 1),
                          ("pagefile.sys", 1), (".git/config", 7)):
            write(os.path.join(src, rel), b"s" * size, mtime=1600000000)
        write(self.p("src2", "f"), b"blocked")
        b = self.browser()
        self.assertEqual(b.sign_in("admin", PASSWORD)["errCode"], 0)
        self.assertEqual(json.loads(b.post("/start-global-file-sync")[2])["errCode"], 0)
        self.add(b, "t", src, self.p("dst", "copy"))
        self.add(b, "blk", self.p("src2"), self.p("dst", "other"))

        self.wait_status(b, "t", "总数:3, 已上传数:3")
        dst = self.p("dst", "copy")
        for rel, size in (("a.txt", 5), ("sub/b.bin", 3000), (".git/config", 7)):
            st = os.stat(os.path.join(dst, rel))
            self.assertEqual((st.st_size, int(st.st_mtime)), (size, 1600000000), rel)
        for rel in (".gitignore", "$data", "pagefile.sys"):
            self.assertFalse(os.path.exists(os.path.join(dst, rel)), rel)
        blocked = f"destpath is folder({self.p('src2', 'f')}--->{self.p('dst', 'other', 'f')}) "
        wait_for(lambda: self.home.service_log().count(blocked) >= 3, 60, "blocked entries")
        self.assertTrue(os.path.isdir(self.p("dst", "other", "f")))

        # One byte more: sent again at the next scan.
        write(os.path.join(src, "a.txt"), b"s" * 6)
        wait_for(lambda: os.path.getsize(os.path.join(dst, "a.txt")) == 6, 60, "grown copy")
        self.assertIn(f"local file({src}/a.txt) update", self.home.service_log())

        # The peer restarts: the old token is refused and the task gets a new one.
        self.peer.stop()
        self.peer.start()
        wait_for_port(self.peer_port, timeout=60, proc=self.peer.proc)
        write(os.path.join(src, "new.txt"), b"n" * 9)
        wait_for(lambda: os.path.exists(os.path.join(dst, "new.txt")), 90, "copy after restart")
        self.wait_status(b, "t", "总数:4, 已上传数:4")

        # The global switch off in a pass: the pass stops; on again, a first scan.
        for i in range(150):
            write(os.path.join(src, "many", f"m{i:03}"), b"m" * 20000)
        wait_for(lambda: os.path.isdir(os.path.join(dst, "many")), 60, "the pass began")
        self.assertEqual(json.loads(b.post("/stop-global-file-sync")[2])["errCode"], 0)
        self.wait_status(b, "t", "全局开关未开启")
        self.assertEqual(json.loads(b.post("/start-global-file-sync")[2])["errCode"], 0)
        self.wait_status(b, "t", "总数:154, 已上传数:154", timeout=120)
        self.assertEqual(len(os.listdir(os.path.join(dst, "many"))), 150)
        # Nothing of the password or the token reaches the statuses or the log.
        log = self.home.service_log()
        self.assertNotIn(digest(PEER_PASSWORD), log)
        self.assertNotIn(digest(PEER_PASSWORD), b.get("/api/qv/v1/file-sync")[2])


class SyncRestartTest(unittest.TestCase):
    """After a restart every task starts from "初始化..."; the first due tick shows
    "初始化完成" (a peer that never answers keeps it there)."""

    def test_restart_statuses(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        home = ProgramDir()
        self.addCleanup(home.remove)
        port = free_port()
        task = dict(Name="h", Channel=2, LocalPath="/", Switch=True, ScanTime=5,
                    RemoteAddr=f"http://127.0.0.1:{silent.getsockname()[1]}", RemotePath="/",
                    RemoteUsername="u", RemotePassword=digest("x"), Status="总数:9",
                    SucCount=9, FirstScan=False, HttpClient={"Addr": "stale"})
        home.write_json(os.path.join("conf", "qvhub.cfg"), {
            "admin": {"username": "admin", "webPort": port, "webdavSwitch": False,
                      "loAuthLogin": False},
            "user": [account("admin", PASSWORD)],
            "fileSyncConfig": {"index": 1, "Switch": True, "SyncMutex": {},
                               "SyncNode": {"h": task}}})
        set_timings(home, tick=4000)
        home.start()
        wait_for_port(port, timeout=60, proc=home.proc)
        b = Browser(f"http://127.0.0.1:{port}")
        self.addCleanup(b.close)
        self.assertEqual(b.sign_in("admin", PASSWORD)["errCode"], 0)
        seen = []

        def status():
            data = b.json("/api/qv/v1/file-sync")["data"]
            if "h" in data and (not seen or seen[-1] != data["h"]["Status"]):
                seen.append(data["h"]["Status"])
            return seen[-1:] == ["初始化完成"]

        wait_for(status, 30, "初始化完成")
        self.assertEqual(seen[:2], ["初始化...", "初始化完成"])
        self.assertEqual(b.json("/api/qv/v1/file-sync")["data"]["h"]["SucCount"], 0)


if __name__ == "__main__":
    unittest.main()

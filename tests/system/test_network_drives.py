"""Network drives of the real binary over its API, with curl: the form rules, a password
that no answer shows, the mount programs' argument vectors and life under the watchdog
(a stub from the build that records its arguments and sleeps, in the program
directory), and Debian's rclone mounting an `rclone serve webdav` folder through FUSE."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from browser import Browser, ServiceClass, account
from qvfixture import end_process, free_port, wait_for, wait_for_port

API = "/api/qv/v1"
BOB = "B0b-pass"
DAV_USER = 'dav user#;"='
DAV_PASS = 'pa ss#;"= word'
STUB = os.environ.get("QVHUB_MOUNT_STUB", "")


def serve_webdav(folder):
    """`rclone serve webdav` on a loopback port with Basic sign-in: (port, process)."""
    port = free_port()
    proc = subprocess.Popen(
        ["rclone", "--config", os.devnull, "serve", "webdav", folder,
         "--addr", f"127.0.0.1:{port}", "--user", DAV_USER, "--pass", DAV_PASS],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, timeout=30, proc=proc)
    return port, proc


def obscure(text):
    return subprocess.run(["rclone", "obscure", "--", text], capture_output=True, text=True,
                          check=True).stdout.strip()


def reveal(text):
    # An obscured text may begin with "-": after "--" it is not taken for a flag.
    return subprocess.run(["rclone", "reveal", "--", text], capture_output=True, text=True,
                          check=True).stdout.rstrip("\n")


def alive(pid):
    """The process runs and is no zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def mount_processes(home):
    """Pids of the mount programs started for drives of this program directory."""
    folder = os.path.join(home, "mnt") + "/"
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().decode("utf-8", "replace").split("\0")
        except OSError:
            continue
        if any(a.startswith(folder) for a in args) and alive(int(entry)):
            pids.append(int(entry))
    return pids


class DriveClass(ServiceClass):
    settings = {"loAuthLogin": True}
    accounts = [account("admin", "Adm1n-pass", localFilePath="/"), account("bob", BOB)]
    stored_drives = []

    @classmethod
    def prepare(cls):
        if not shutil.which("rclone"):
            raise unittest.SkipTest("rclone is not installed")
        cls.share = tempfile.mkdtemp(prefix="qvhub-drive-share-")
        os.makedirs(os.path.join(cls.share, "sub"))
        with open(os.path.join(cls.share, "hello.txt"), "w") as f:
            f.write("hello")
        cls.dav_port, cls.dav = serve_webdav(cls.share)
        cls.dav_url = f"http://127.0.0.1:{cls.dav_port}/"
        if cls.stored_drives:
            cfg = json.loads(cls.home.read("conf", "qvhub.cfg"))
            cfg["wcConfig"] = [dict(d) for d in cls.stored_drives]
            for d in cfg["wcConfig"]:
                d["RemoteAddr"] = d.get("RemoteAddr", cls.dav_url)
                d["RemoteUsername"] = DAV_USER
                d["RemotePassword"] = obscure(DAV_PASS)
            cls.home.write_json(os.path.join("conf", "qvhub.cfg"), cfg)

    @classmethod
    def tearDownClass(cls):
        cls.home.stop()
        for pid in mount_processes(cls.home.path):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        deadline = time.monotonic() + 10
        while mount_processes(cls.home.path) and time.monotonic() < deadline:
            time.sleep(0.1)
        for pid in mount_processes(cls.home.path):
            os.kill(pid, signal.SIGKILL)
        mnt = cls.home.file("mnt")
        for letter in os.listdir(mnt) if os.path.isdir(mnt) else []:
            if os.path.ismount(os.path.join(mnt, letter)):
                subprocess.run(["fusermount3", "-uz", os.path.join(mnt, letter)],
                               capture_output=True)
        super().tearDownClass()
        end_process(getattr(cls, "dav", None), 10)
        shutil.rmtree(getattr(cls, "share", "/nonexistent"), ignore_errors=True)

    def setUp(self):
        # From 127.0.0.1 without a session: loopback sign-in, the administrator "nologin".
        self.curl = Browser(self.base, source=None)
        self.addCleanup(self.curl.close)

    def api(self, method, route, query="", client=None, **form):
        args = ["-X", method]
        for k, v in form.items():
            args += ["--data-urlencode", f"{k}={v}"]
        status, _, body = (client or self.curl).request(API + route + query, *args, timeout=60)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def call(self, method, route, query="", **form):
        answer = self.api(method, route, query, **form)
        return answer["errCode"], answer["errMsg"]

    def form(self, drive, **over):
        form = {"name": drive, "mountName": "", "mountPoint": "k", "remoteAddr": self.dav_url,
                "remoteUsername": DAV_USER, "remotePassword": DAV_PASS,
                "mountVender": "qvhub", "mountMode": "local"}
        form.update(over)
        return form

    def add(self, name, **over):
        return self.call("POST", "/add-webdav-client", **self.form(name, **over))

    def listing(self):
        answer = self.api("GET", "/get-webdav-client")
        self.assertEqual((answer["errCode"], answer["errMsg"]), (0, "success"))
        return answer

    def drive(self, name):
        for d in self.listing()["data"] or []:
            if d["Name"] == name:
                return d
        return None

    def status(self, name):
        return self.drive(name)["Status"]

    def wait_status(self, name, prefix, timeout=30):
        wait_for(lambda: self.status(name).startswith(prefix), timeout,
                 f"{name} status {prefix!r} (now {self.status(name)!r})")
        return self.status(name)

    def stored(self, name):
        cfg = json.loads(self.home.read("conf", "qvhub.cfg"))
        return next(d for d in cfg["wcConfig"] if d["Name"] == name)

    def folder(self, letter):
        return os.path.join(self.home.path, "mnt", letter)


class DriveApiTest(DriveClass):
    """The requests' rules; no drive is started here."""

    def test_refusals(self):
        cases = [
            ({"name": ""}, "name is null"),
            ({"name": "ab"}, "名称3-15个字符，只能是数字、大写字母或小写字母"),
            ({"name": "a" * 16}, "名称3-15个字符，只能是数字、大写字母或小写字母"),
            ({"name": "ab cd"}, "名称3-15个字符，只能是数字、大写字母或小写字母"),
            ({"name": "ab.cd"}, "名称3-15个字符，只能是数字、大写字母或小写字母"),
            ({"name": "ab/cd"}, "名称3-15个字符，只能是数字、大写字母或小写字母"),
            ({"mountPoint": ""}, "mountPoint is null"),
            ({"remoteAddr": ""}, "remoteAddr is null"),
            ({"remoteUsername": ""}, "remoteUsername is null"),
            ({"remotePassword": ""}, "remotePassword is null"),
            ({"mountVender": ""}, "mountVender is null"),
            ({"mountMode": ""}, "mountMode is null"),
            ({"mountPoint": "Z:\\"}, "mountPoint must be one letter and a colon, like Z:"),
            ({"mountPoint": "1:"}, "mountPoint must be one letter and a colon, like Z:"),
            ({"mountPoint": "/"}, "mountPoint must be one letter and a colon, like Z:"),
            ({"remoteAddr": "ftp://127.0.0.1/"}, "remoteAddr must be an http:// or https:// address"),
            ({"remoteAddr": "127.0.0.1:80"}, "remoteAddr must be an http:// or https:// address"),
            ({"remoteUsername": "a\nb"}, "remoteUsername holds a control character"),
            ({"remotePassword": "a\rb"}, "remotePassword holds a control character"),
            ({"mountName": "a\tb"}, "mountName holds a control character"),
            ({"mountMode": "x\x7f"}, "mountMode holds a control character"),
        ]
        for over, message in cases:
            with self.subTest(over=over):
                form = self.form("rule01", **over)
                self.assertEqual(self.call("POST", "/add-webdav-client", **form), (1, message))
        self.assertIsNone(self.drive("rule01"))
        self.assertNotIn("[rule01]", self.home.read("conf", "qvmount.ini"))
        # Update checks the same values, but not the name rule.
        self.assertEqual(self.call("POST", "/update-webdav-client",
                                   **self.form("x.y", mountPoint="Z:\\")),
                         (1, "mountPoint must be one letter and a colon, like Z:"))
        self.assertEqual(self.call("POST", "/update-webdav-client", **self.form("x.y")),
                         (1, "x.y不存在"))

    def test_sign_in_and_rights(self):
        outside = Browser(self.base)  # 127.0.0.2: no loopback sign-in
        self.addCleanup(outside.close)
        for method, route in (("GET", "/get-webdav-client"), ("POST", "/add-webdav-client"),
                              ("DELETE", "/delete-webdav-client"),
                              ("POST", "/start-webdav-client")):
            answer = self.api(method, route, client=outside, **self.form("nope1"))
            self.assertEqual((answer["errCode"], answer["errMsg"]), (1000, "no login"))
        bob = Browser(self.base)
        self.addCleanup(bob.close)
        self.assertEqual(bob.sign_in("bob", BOB)["errCode"], 0)
        answer = self.api("POST", "/stop-webdav-client", client=bob, name="nope1")
        self.assertEqual((answer["errCode"], answer["errMsg"]), (1010, "没有管理员权限"))

    def test_add_list_update_delete(self):
        self.assertEqual(self.add("keep01", mountPoint="z", mountName="Vol"), (0, "新增成功"))
        self.assertEqual(self.add("keep01"), (1, "keep01已存在"))
        listing = self.listing()
        self.assertEqual((listing["osType"], listing["isLogin"], listing["loginUsername"]),
                         ("linux", True, "nologin"))
        self.assertIn(listing["platform"], ("amd64", "arm64", "386", "arm"))
        d = self.drive("keep01")
        self.assertEqual((d["MountPoint"], d["MountName"], d["Status"], d["Switch"],
                          d["MountType"], d["CacheMode"], d["RemotePassword"]),
                         ("z:", "Vol", "未挂载", False, "webdav", "full", "***"))
        stored = self.stored("keep01")["RemotePassword"]
        self.assertNotEqual(stored, DAV_PASS)
        self.assertEqual(reveal(stored), DAV_PASS)
        ini = self.home.read("conf", "qvmount.ini")
        self.assertIn("[keep01]", ini)
        self.assertNotIn(DAV_PASS, ini)
        log = self.home.service_log()
        self.assertNotIn(DAV_PASS, log)
        self.assertNotIn(stored, log)
        self.assertNotIn(stored, json.dumps(self.listing()))

        # An update without a password, or with "***", keeps the stored one.
        for password in (None, "", "***"):
            form = self.form("keep01", mountPoint="Y:")
            if password is None:
                del form["remotePassword"]
            else:
                form["remotePassword"] = password
            self.assertEqual(self.call("POST", "/update-webdav-client", **form),
                             (0, "更新成功"))
            self.assertEqual(self.stored("keep01")["RemotePassword"], stored)
        self.assertEqual(self.drive("keep01")["MountPoint"], "Y:")
        self.assertEqual(self.call("POST", "/update-webdav-client",
                                   **self.form("keep01", remotePassword="new pass")),
                         (0, "更新成功"))
        self.assertEqual(reveal(self.stored("keep01")["RemotePassword"]), "new pass")

        self.assertEqual(self.call("DELETE", "/delete-webdav-client", name="keep01"),
                         (1, "name is null"))  # the name belongs in the query
        self.assertEqual(self.call("DELETE", "/delete-webdav-client", "?name=keep01"),
                         (0, "删除成功"))
        self.assertEqual(self.call("DELETE", "/delete-webdav-client", "?name=keep01"),
                         (1, "keep01不存在"))
        self.assertIsNone(self.drive("keep01"))
        self.assertNotIn("[keep01]", self.home.read("conf", "qvmount.ini"))
        self.assertEqual(self.call("POST", "/stop-webdav-client", name="keep01"),
                         (1, "keep01不存在"))
        self.assertEqual(self.call("POST", "/start-webdav-client", name=""),
                         (1, "name is null"))


class DriveStubTest(DriveClass):
    """The mount programs are the stub; `rclone serve webdav` is the server."""

    stored_drives = [
        # Hand-edited: a name the rules refuse, switched on; and a Windows mount point.
        {"index": 1, "Name": "bad.name", "MountPoint": "q:", "MountVender": "qvhub",
         "MountMode": "local", "Switch": True, "Status": "未挂载"},
        {"index": 2, "Name": "winpoint", "MountPoint": "Z:\\", "MountVender": "qvhub",
         "MountMode": "local", "Switch": False, "Status": "未挂载"},
    ]

    @classmethod
    def prepare(cls):
        if not STUB or not os.path.exists(STUB):
            raise unittest.SkipTest("QVHUB_MOUNT_STUB is not set to the built stub")
        for name in ("qvdav", "rclone"):
            shutil.copy2(STUB, cls.home.file(name))
        super().prepare()

    @classmethod
    def stub_calls(cls, program="qvdav"):
        try:
            with open(cls.home.file(program + ".calls")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def calls_for(self, name, program="qvdav"):
        key = os.path.join(self.home.path, "mnt")
        return [c for c in self.stub_calls(program)
                if (program == "rclone" and c["args"][1] == name + ":/")
                or (program == "qvdav" and c["args"][4].startswith(key)
                    and c["args"][5] == name)]

    def qvdav_args(self, name, letter, mode="local"):
        return ["qvdav", self.dav_url, DAV_USER, self.stored(name)["RemotePassword"],
                self.folder(letter), name, mode]

    def started_pid(self, name):
        status = self.status(name)
        self.assertRegex(status, r"^(已)?挂载成功\(pid:\d+\)$")
        return int(status.split("pid:")[1].rstrip(")"))

    def test_qvdav_life(self):
        self.assertEqual(self.add("stubq", mountPoint="s"), (0, "新增成功"))
        self.assertEqual(self.call("POST", "/start-webdav-client", name="stubq"),
                         (0, "启动成功"))
        pid = self.started_pid("stubq")
        self.assertTrue(self.status("stubq").startswith("挂载成功"))
        calls = self.calls_for("stubq")
        self.assertEqual([c["args"] for c in calls], [self.qvdav_args("stubq", "s")])
        self.assertEqual(calls[0]["pid"], pid)
        self.assertTrue(os.path.isdir(self.folder("s")))
        self.assertTrue(self.drive("stubq")["Switch"])
        self.assertTrue(self.stored("stubq")["Switch"])
        for method, route, extra in (("POST", "/start-webdav-client", {"name": "stubq"}),
                                     ("POST", "/update-webdav-client", self.form("stubq")),
                                     ("DELETE", "/delete-webdav-client", {})):
            query = "?name=stubq" if method == "DELETE" else ""
            self.assertEqual(self.call(method, route, query, **extra), (1, "请先停止服务"))
        self.assertEqual(len(self.calls_for("stubq")), 1)

        # Killed from outside: the watchdog starts it again within its five seconds.
        os.kill(pid, signal.SIGKILL)
        wait_for(lambda: len(self.calls_for("stubq")) == 2, 12, "the stub started again")
        self.assertEqual(self.calls_for("stubq")[1]["args"], self.qvdav_args("stubq", "s"))
        second = self.calls_for("stubq")[1]["pid"]
        wait_for(lambda: self.status("stubq") == f"挂载成功(pid:{second})", 10, "new status")

        self.assertEqual(self.call("POST", "/stop-webdav-client", name="stubq"),
                         (0, "停止成功"))
        wait_for(lambda: not alive(second), 10, "the stub ended")
        d = self.drive("stubq")
        self.assertEqual((d["Switch"], d["Status"], d["ForceExit"]), (False, "未挂载", True))
        self.assertEqual(self.call("POST", "/stop-webdav-client", name="stubq"),
                         (1, "服务已停止"))

        # A drive whose process is gone stops with the look-up's error.
        self.assertEqual(self.call("POST", "/start-webdav-client", name="stubq"),
                         (0, "启动成功"))
        third = self.started_pid("stubq")
        os.kill(third, signal.SIGKILL)
        wait_for(lambda: not alive(third), 5, "the stub gone")
        self.assertEqual(self.call("POST", "/stop-webdav-client", name="stubq"),
                         (0, "已经停止:未匹配进程ID"))
        self.assertEqual(self.drive("stubq")["Switch"], False)

    def test_rclone_arguments(self):
        ini = os.path.join(self.home.path, "conf", "qvmount.ini")
        for name, letter, mode, label in (("netdrv", "n", "netDisk", "Label"),
                                          ("localdrv", "l", "local", "")):
            with self.subTest(name=name):
                self.assertEqual(self.add(name, mountPoint=letter, mountMode=mode,
                                          mountName=label, mountVender="rclone"),
                                 (0, "新增成功"))
                self.assertEqual(self.call("POST", "/start-webdav-client", name=name),
                                 (0, "启动成功"))
                want = ["mount", name + ":/", self.folder(letter), "--volname", label or name,
                        "--config", ini, "--log-file",
                        os.path.join(self.home.path, "log", name + ".txt")]
                if mode == "netDisk":
                    want.append("--network-mode")
                want.append("--no-check-certificate")
                self.assertEqual([c["args"] for c in self.calls_for(name, "rclone")], [want])
                self.assertEqual(self.call("POST", "/stop-webdav-client", name=name),
                                 (0, "停止成功"))

    def test_a_running_process_is_found_again(self):
        self.assertEqual(self.add("found1", mountPoint="f"), (0, "新增成功"))
        args = self.qvdav_args("found1", "f")
        program = self.home.file("qvdav")

        def ours_started():
            return [c for c in self.stub_calls() if c["args"] == args]

        os.makedirs(self.folder("f"), exist_ok=True)
        ours = subprocess.Popen([program, *args])
        self.addCleanup(end_process, ours, 5)
        # Same program, one argument different: not this drive's process.
        other = subprocess.Popen([program, *args[:-1], "netDisk"])
        self.addCleanup(end_process, other, 5)
        wait_for(lambda: len(ours_started()) == 1 and len(self.calls_for("found1")) == 2, 10,
                 "the stubs of the test")
        self.assertEqual(self.call("POST", "/start-webdav-client", name="found1"),
                         (0, "启动成功"))
        self.assertEqual(self.status("found1"), f"已挂载成功(pid:{ours.pid})")
        self.assertEqual(len(ours_started()), 1)  # no second start
        self.assertEqual(self.call("POST", "/stop-webdav-client", name="found1"),
                         (0, "停止成功"))
        ours.wait(10)
        self.assertIsNone(other.poll())

    def test_failures(self):
        # A hand-edited name is never mounted, and its status says why.
        self.wait_status("bad.name", "挂载失败(err:名称3-15个字符")
        self.assertEqual(self.calls_for("bad.name"), [])

        self.assertEqual(self.call("POST", "/start-webdav-client", name="winpoint"),
                         (1, "check mount err:挂载点错误(应使用类似Z:的挂载点)"))

        self.assertEqual(self.add("inuse1", mountPoint="u"), (0, "新增成功"))
        os.makedirs(self.folder("u"), exist_ok=True)
        with open(os.path.join(self.folder("u"), "x"), "w") as f:
            f.write("x")
        self.assertEqual(self.call("POST", "/start-webdav-client", name="inuse1"),
                         (1, "check mount err:u: 挂载点已存在"))
        self.assertEqual(self.drive("inuse1")["Switch"], False)

        self.assertEqual(self.add("closed1", mountPoint="c",
                                  remoteAddr=f"http://127.0.0.1:{free_port()}/"),
                         (0, "新增成功"))
        code, message = self.call("POST", "/start-webdav-client", name="closed1")
        self.assertEqual(code, 1)
        self.assertTrue(message.startswith("mount error:"), message)

        self.assertEqual(self.add("exits1", mountPoint="e"), (0, "新增成功"))
        with open(self.home.file("qvdav.mode"), "w") as f:
            f.write("exit")
        try:
            self.assertEqual(self.call("POST", "/start-webdav-client", name="exits1"),
                             (1, "挂载失败(err:未匹配进程ID)"))
        finally:
            os.unlink(self.home.file("qvdav.mode"))
        self.assertEqual(len(self.calls_for("exits1")), 3)

        self.assertEqual(self.add("noprog1", mountPoint="p"), (0, "新增成功"))
        os.rename(self.home.file("qvdav"), self.home.file("qvdav.away"))
        try:
            self.assertEqual(self.call("POST", "/start-webdav-client", name="noprog1"),
                             (1, f"可执行程序:{self.home.file('qvdav')} 不存在"))
        finally:
            os.rename(self.home.file("qvdav.away"), self.home.file("qvdav"))


def fuse_ready():
    """Why FUSE mounts cannot run here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is absent: FUSE cannot mount in this container"
    if not shutil.which("fusermount3"):
        return "fusermount3 is not installed (package fuse3)"
    return None


class DriveFuseTest(DriveClass):
    """Debian's rclone (no program of the installation's own) mounts the served folder."""

    @classmethod
    def prepare(cls):
        reason = fuse_ready()
        if reason:
            raise unittest.SkipTest(reason)
        super().prepare()

    def rclone(self, *args):
        return subprocess.run(["rclone", *args, "--config", self.home.file("conf", "qvmount.ini")],
                              capture_output=True, text=True, timeout=60)

    def test_mount_restart_stop(self):
        self.assertEqual(self.add("fusedrv", mountPoint="m", mountVender="rclone"),
                         (0, "新增成功"))
        dump = self.rclone("config", "dump")
        self.assertEqual(dump.returncode, 0, dump.stderr)
        section = json.loads(dump.stdout)["fusedrv"]
        self.assertEqual((section["type"], section["url"], section["user"]),
                         ("webdav", self.dav_url, DAV_USER))
        self.assertEqual(reveal(section["pass"]), DAV_PASS)
        listed = self.rclone("lsjson", "fusedrv:/")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(sorted(e["Name"] for e in json.loads(listed.stdout)), ["hello.txt", "sub"])

        folder = self.folder("m")
        self.assertEqual(self.call("POST", "/start-webdav-client", name="fusedrv"),
                         (0, "启动成功"))
        wait_for(lambda: os.path.ismount(folder) and "hello.txt" in os.listdir(folder), 30,
                 "the mounted folder")
        with open(os.path.join(folder, "hello.txt")) as f:
            self.assertEqual(f.read(), "hello")
        first = int(self.status("fusedrv").split("pid:")[1].rstrip(")"))

        # Killed outright, rclone leaves a dead mount: the watchdog releases it and mounts
        # again.
        os.kill(first, signal.SIGKILL)
        wait_for(lambda: not alive(first), 10, "rclone gone")
        wait_for(lambda: self.status("fusedrv").startswith("挂载成功(pid:")
                 and self.status("fusedrv") != f"挂载成功(pid:{first})", 30, "a new mount")
        wait_for(lambda: os.path.ismount(folder) and "hello.txt" in os.listdir(folder), 30,
                 "the folder mounted again")
        pid = int(self.status("fusedrv").split("pid:")[1].rstrip(")"))

        # The mount outlives the service; the next start finds it.
        self.home.stop()
        self.assertTrue(alive(pid))
        self.home.start()
        wait_for_port(self.port, timeout=60, proc=self.home.proc)
        self.wait_status("fusedrv", f"已挂载成功(pid:{pid})")
        self.assertTrue(os.path.ismount(folder))

        self.assertEqual(self.call("POST", "/stop-webdav-client", name="fusedrv"),
                         (0, "停止成功"))
        wait_for(lambda: not os.path.ismount(folder), 15, "the unmount")
        self.assertFalse(alive(pid))
        self.assertEqual(os.listdir(folder), [])


if __name__ == "__main__":
    unittest.main()

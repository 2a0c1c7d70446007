import concurrent.futures
import json
import os
import re
import subprocess
import unittest

from browser import ServiceClass, account
from qvfixture import Fake, wait_for

ADMIN, ALICE = "Adm1n!pass", "al1ce-pw"
ACCOUNTS = [account("admin", ADMIN, localFilePath="/"), account("alice", ALICE)]
HOME_KEYS = ["isLogin", "isAdmin", "isMobile", "version", "hostInfo", "memInfo", "diskInfo",
             "pidInfo", "systemInfo", "currentTime", "runningTime", "startupTime"]
SIZE = re.compile(r"^\d+\.\d\d[KMGTE]?B$")
PERCENT = re.compile(r"^\d+\.\d\d%$")


def os_release_id():
    with open("/etc/os-release", encoding="utf-8") as f:
        for line in f:
            if line.startswith("ID="):
                return line[3:].strip().strip('"')
    return ""


class HomePagesTest(ServiceClass):
    accounts = ACCOUNTS

    @classmethod
    def prepare(cls):
        cls.echo = Fake("echo_https.py", cls.home.path)
        cls.home.set_endpoints(echoIPv6=[f"https://127.0.0.1:{cls.echo.port}/v6"],
                               caFile=cls.home.file("ca.pem"))

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if hasattr(cls, "echo"):
            cls.echo.stop()

    def test_home_information_for_the_administrator_has_real_figures(self):
        admin = self.signed_in("admin", ADMIN)
        info = admin.json("/api/qv/v1/get-homeInfo")
        self.assertEqual(list(info), HOME_KEYS)
        self.assertEqual((info["isLogin"], info["isAdmin"], info["version"]),
                         (True, True, "v4.0.3"))
        host = info["hostInfo"]
        self.assertEqual(host["Platform"], os_release_id())
        self.assertEqual(host["KernelArch"], os.uname().machine)
        self.assertRegex(host["CpuPercent"], PERCENT)
        self.assertRegex(host["BootTime"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertTrue(host["Uptime"])
        for key in ("SendSpeed", "RecvSpeed"):
            self.assertTrue(host[key] == "0" or host[key].endswith("B/s"), host)
        mem = info["memInfo"]
        self.assertRegex(mem["Total"], SIZE)
        self.assertRegex(mem["UsedPercent"], PERCENT)
        self.assertIn("/", [d["Path"] for d in info["diskInfo"]])
        pid = info["pidInfo"]
        self.assertRegex(pid["MemUsed"], SIZE)
        self.assertGreater(int(pid["GoNum"]), 1)
        self.assertIn(f"({os_release_id()}", "(" + info["systemInfo"])
        self.assertRegex(info["currentTime"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")

        # The page form shows the same figures in the home template.
        status, _, body = admin.get("/home")
        self.assertEqual(status, 200)
        self.assertIn("v4.0.3", body)
        self.assertIn(host["Platform"], body)
        self.assertIn("在线更新", body)

    def test_others_get_refused_by_code(self):
        alice = self.signed_in("alice", ALICE)
        refusal = {"errCode": 1010, "errMsg": "没有管理员权限"}
        self.assertEqual(alice.json("/api/qv/v1/get-homeInfo"), refusal)
        self.assertEqual(alice.json("/home"), refusal)
        self.assertEqual(alice.json("/restart-proccess"), refusal)
        visitor = self.browser()
        self.assertEqual(visitor.json("/api/qv/v1/get-homeInfo"),
                         {"errCode": 1000, "errMsg": "no login"})
        status, _, body = visitor.get("/home")
        self.assertEqual(status, 200)
        self.assertIn("<form", body)
        self.assertIsNone(self.home.proc.poll())

    def test_pages_and_answers_open_to_everyone(self):
        visitor = self.browser()
        status, _, body = visitor.get("/about")
        self.assertEqual(status, 200)
        self.assertIn("v4.0.3", body)
        self.assertIn("在线更新", body)
        self.assertIn('<a href="/login" class="qv-signin">未登录</a>', body)
        self.assertEqual(visitor.json("/api/qv/v1/get-softwareInfo"),
                         {"errCode": 0, "errMsg": "success", "name": "qvhub-service",
                          "version": "v4.0.3", "flagVersion": False, "newVersion": "",
                          "useStaticFile": False})
        info = visitor.json("/api/qv/v1/get-loginSysInfo")
        self.assertEqual((info["errCode"], info["ipv6HttpUrl"], info["ipv6HttpsUrl"],
                          info["osType"], info["webSwitch"]),
                         (0, f"http://[2001:db8::7]:{self.port}", "https://[2001:db8::7]:8886",
                          "linux", True))
        self.assertEqual(visitor.json("/get-sysInfo"), {"errCode": 1000, "errMsg": "no login"})
        for path in ("/common-oper", "/example"):
            self.assertEqual(visitor.get(path)[0], 500, path)

        alice = self.signed_in("alice", ALICE)
        about = alice.get("/about")[2]
        self.assertNotIn("未登录", about)
        self.assertIn("退出(alice)", about)
        sys_info = alice.json("/get-sysInfo")
        self.assertEqual((sys_info["username"], sys_info["rootDir"], sys_info["osType"]),
                         ("alice", "/srv/alice", "linux"))
        self.assertTrue(sys_info["platform"].startswith(os_release_id() + " "), sys_info)

    def test_twenty_pollers_at_once_all_get_answers(self):
        admin = self.signed_in("admin", ADMIN)
        with open(admin.jar, encoding="utf-8") as f:
            cookie = [line.split("\t") for line in f if "\tmySession\t" in line][0]
        header = f"Cookie: mySession={cookie[6].strip()}"

        def poll(_):
            out = subprocess.run(["curl", "-s", "--max-time", "30", "--interface", "127.0.0.2",
                                  "-H", header, self.base + "/api/qv/v1/get-homeInfo"],
                                 capture_output=True, text=True, timeout=60)
            return json.loads(out.stdout)

        with concurrent.futures.ThreadPoolExecutor(20) as pool:
            answers = list(pool.map(poll, range(20)))
        for a in answers:
            self.assertEqual(list(a), HOME_KEYS)
            self.assertRegex(a["hostInfo"]["CpuPercent"], PERCENT)


class RestartTest(ServiceClass):
    accounts = ACCOUNTS

    def test_restart_ends_the_process_with_code_1_and_no_reply(self):
        admin = self.signed_in("admin", ADMIN)
        status, _, body = admin.get("/api/qv/v1/restart-proccess")
        self.assertEqual((status, body), (0, ""))
        self.assertEqual(self.home.wait_exit(timeout=30), 1)
        wait_for(lambda: os.path.exists(self.home.file("conf", "userlog.data")), 10, "user log")
        entries = json.loads(self.home.read("conf", "userlog.data"))
        entries = [(e["Username"], e["Level"], e["Content"]) for e in entries]
        self.assertIn(("admin", 1, "admin login success"), entries)
        self.assertIn(("admin", 2, "reboot application..."), entries)


if __name__ == "__main__":
    unittest.main()

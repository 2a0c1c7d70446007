"""The local mapping server's control and the relay selection handlers of the real binary,
over curl, with the installation's own registry as its data centre."""

import json
import os
import socket
import unittest

from browser import Browser, ServiceClass, account
from qvfixture import free_port, wait_for, wait_for_port
from webstart import curl, hold_port

ADMIN = "Adm1n-pass"
BOB = "B0b-pass"
REG_TOKEN = "regT0ken-4567"
TOKEN = "tok12345"
API = "/api/qv/v1"
UNSTOPPED = "unstopped services, use 'qvcli service --stop --all'"
TRANSFER_KEYS = {"isAdmin", "tips", "loginUsername", "username", "dataFlag", "dataMsg", "data",
                 "Name", "SubName", "IpAddr", "Port", "PrivToken", "MaxConnectNum", "Remark",
                 "SecondToken", "LocalSwitch", "GlobalSwitch", "errCode", "errMsg"}


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class RelayControl(ServiceClass):
    accounts = [account("admin", ADMIN, localFilePath="/"), account("bob", BOB)]

    @classmethod
    def prepare(cls):
        cls.reg_port = free_port()
        cls.qvs_port = free_port()
        path = cls.home.file("conf", "qvhub.cfg")
        with open(path, encoding="utf-8") as f:
            cfg = json.load(f)
        cfg["admin"].update({"DCIpAddr": "127.0.0.1", "DCPort": str(cls.reg_port),
                             "DCToken": REG_TOKEN})
        cfg["log"] = {"level": "debug"}
        cfg["BRServer"] = {"index": 1, "token": REG_TOKEN, "port": cls.reg_port, "status": True}
        cfg["qvs"] = {"index": 1, "name": "N1700000000", "ip": "127.0.0.1",
                      "port": cls.qvs_port, "token": TOKEN, "switch": False, "global": "off",
                      "maxConnectNum": 10, "remark": "r", "secondToken": ""}
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"), cfg)
        with open(cls.home.file("conf", "service.json"), encoding="utf-8") as f:
            service = json.load(f)
        service["relayTimings"] = {"dcRegisterRetry": 1000, "dcRegisterAgain": 1500,
                                   "dcIdleCheck": 500, "dcSelectPause": 100,
                                   "dcHeartbeat": 1000, "dcHeartbeatRetry": 1000,
                                   "dcRegisteredPoll": 100}
        cls.home.write_json(os.path.join("conf", "service.json"), service)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        wait_for_port(cls.reg_port, timeout=60, proc=cls.home.proc)
        cls.admin = Browser(cls.base)
        assert cls.admin.sign_in("admin", ADMIN)["errCode"] == 0
        cls.bob = Browser(cls.base)
        assert cls.bob.sign_in("bob", BOB)["errCode"] == 0
        cls.nobody = Browser(cls.base)

    @classmethod
    def tearDownClass(cls):
        for b in ("admin", "bob", "nobody"):
            if hasattr(cls, b):
                getattr(cls, b).close()
        super().tearDownClass()

    def call(self, path, who=None, **form):
        b = who or self.admin
        status, _, body = b.post(path, **form)
        self.assertEqual(status, 200, (path, body))
        j = json.loads(body)
        return j["errCode"], j["errMsg"]

    def servers(self, scope=""):
        return self.admin.json(f"/get-server?scope={scope}")

    def cfg(self):
        with open(self.home.file("conf", "qvhub.cfg"), encoding="utf-8") as f:
            return json.load(f)

    def own_name(self):
        return self.servers()["Name"]

    def registered(self):
        j = self.servers("all")
        return j["dataFlag"] and any(r["Name"] == j["Name"] for r in j["data"] or [])

    def register_other(self, name):
        status, body = curl(f"http://127.0.0.1:{self.reg_port}/api/v1/create-client-service",
                            *[a for k, v in {"name": name, "ipAddr": "10.9.9.9", "port": "7000",
                                             "privToken": "othertok1", "maxConnectNum": "5",
                                             "global": "on", "os": "linux",
                                             "token": REG_TOKEN}.items()
                              for a in ("--data-urlencode", f"{k}={v}")],
                            source="127.0.0.2")
        self.assertEqual((status, json.loads(body)["errCode"]), (200, 0), body)

    def start_qvs(self):
        self.assertEqual(self.call("/start-qvs"), (0, "success"))
        wait_for(lambda: listening(self.cfg()["qvs"]["port"]), 10, "the mapping server")

    def stop_qvs(self):
        self.assertEqual(self.call("/stop-qvs"), (0, "success"))

    def test_1_refusals(self):
        api = [("/start-qvs", 1010), ("/stop-qvs", 1), ("/update-local-server", 1010),
               ("/select-server", 1010), ("/unselect-server", 1010),
               ("/forceCancelSelect-server", 1010), (API + "/select-server", 1010),
               (API + "/start-qvs", 1010)]
        for path, user_code in api:
            with self.subTest(path=path):
                self.assertEqual(self.call(path, self.nobody, name="x"), (1000, "未登录"))
                self.assertEqual(self.call(path, self.bob, name="x"), (user_code, "没有管理员权限"))
        for path in ("/get-server", "/api/qv/v1/transfer-server"):
            self.assertEqual(self.nobody.json(path)["errCode"], 1000)
            self.assertEqual(self.bob.json(path)["errCode"], 1010)
        # Page style: a page in place of the answer, and nothing changes.
        before = self.cfg()
        for path in ("/update-brServer", "/update-defaultBrServer", "/close-brServer",
                     "/open-brServer", "/open-brServerService"):
            for who in (self.nobody, self.bob):
                with self.subTest(path=path, who=who is self.bob):
                    _, _, body = who.post(path, DCServerIP="1.2.3.4", DCServerPort="1",
                                          DCServerToken="t")
                    self.assertNotIn('"errCode":0', body.replace(" ", ""))
        self.assertEqual(self.cfg()["admin"], before["admin"])
        self.assertEqual(self.cfg()["target"], before["target"])
        log = self.home.service_log()
        self.assertIn("not Login", log)
        self.assertIn("not Admin", log)

    def test_2_start_and_stop(self):
        self.assertEqual(self.call("/stop-qvs"), (0, "already stop service"))
        self.assertFalse(self.cfg()["qvs"]["switch"])
        held = hold_port(self.qvs_port, "0.0.0.0")
        self.assertIsNotNone(held)
        try:
            self.assertEqual(self.call("/start-qvs"),
                             (1, f"port:{self.qvs_port}already in use"))
        finally:
            held.close()
        self.assertFalse(self.cfg()["qvs"]["switch"])
        self.start_qvs()
        self.assertTrue(self.cfg()["qvs"]["switch"])
        self.assertEqual(self.call("/start-qvs", **{"global": "on"}), (0, "success"))
        self.assertEqual(self.cfg()["qvs"]["global"], "on")
        self.assertTrue(self.servers()["GlobalSwitch"])
        self.stop_qvs()
        self.assertFalse(listening(self.qvs_port))
        self.assertFalse(self.cfg()["qvs"]["switch"])

    def test_3_update_local_server(self):
        def form(**over):
            f = {"ip": "127.0.0.1", "token": TOKEN, "port": str(self.cfg()["qvs"]["port"]),
                 "maxConnectNum": "10", "remark": "r", "secondToken": ""}
            f.update(over)
            return f
        before = self.cfg()["qvs"]
        for over, answer in [({"port": "abc"}, "illegal symbol(abc)"),
                             ({"port": "70000"}, "invalid(70000)"),
                             ({"maxConnectNum": "1000"}, "maxConnectNum is error(1-999)"),
                             ({"token": "abcd"}, "token length 4(5~15) error"),
                             ({"token": "x" * 32}, "token length 32(5~15) error")]:
            with self.subTest(over=over):
                self.assertEqual(self.call("/update-local-server", **form(**over)), (1, answer))
        self.assertEqual(self.cfg()["qvs"], before)
        self.assertEqual(self.call("/update-local-server", who=self.nobody, **form(remark="z")),
                         (1000, "未登录"))

        wait_for(self.registered, 30, "the own server registered")
        self.start_qvs()
        starts = self.home.service_log().count("start qvs(")
        self.assertEqual(self.call("/update-local-server", **form(remark="same port")),
                         (0, "success"))
        self.assertEqual(self.home.service_log().count("start qvs("), starts)
        new_port = free_port()
        self.assertEqual(self.call("/update-local-server", **form(port=str(new_port))),
                         (0, "success"))
        wait_for(lambda: listening(new_port), 10, "the restarted server")
        self.assertFalse(listening(self.qvs_port))
        self.assertEqual(self.cfg()["qvs"]["port"], new_port)
        self.stop_qvs()
        # Off: a new port restarts nothing.
        self.assertEqual(self.call("/update-local-server", **form(port=str(self.qvs_port))),
                         (0, "success"))
        self.assertFalse(listening(self.qvs_port))

        # A failed report to the data centre leaves memory and store as they were.
        dead = free_port()
        self.assertEqual(self.call("/update-brServer", DCServerIP="127.0.0.1",
                                   DCServerPort=str(dead), DCServerToken=REG_TOKEN),
                         (0, "success"))
        try:
            code, _ = self.call("/update-local-server", **form(token="newtok99"))
            self.assertEqual(code, 1)
            self.assertEqual(self.cfg()["qvs"]["token"], TOKEN)
            self.assertEqual(self.servers()["PrivToken"], TOKEN)
        finally:
            self.assertEqual(self.call("/update-brServer", DCServerIP="127.0.0.1",
                                       DCServerPort=str(self.reg_port),
                                       DCServerToken=REG_TOKEN), (0, "success"))
        self.assertNotIn(TOKEN, self.home.service_log())

        # Port 0: success, the switch saved on, nothing started. The registration under the
        # restored endpoint may take a turn of the data-centre loops.
        wait_for(lambda: self.call("/update-local-server", **form(port="0")) == (0, "success"),
                 30, "an accepted update")
        self.assertEqual(self.call("/start-qvs"), (0, "success"))
        self.assertTrue(self.cfg()["qvs"]["switch"])
        self.assertEqual(self.call("/update-defaultBrServer"), (1, "请关闭本地服务器"))
        self.assertEqual(self.call("/update-brServer", DCServerIP="127.0.0.1",
                                   DCServerPort=str(self.reg_port), DCServerToken="other"),
                         (1, "请关闭本地服务器"))
        self.assertEqual(self.cfg()["admin"]["DCToken"], REG_TOKEN)
        self.assertEqual(self.call("/stop-qvs"), (0, "already stop service"))
        self.assertFalse(self.cfg()["qvs"]["switch"])
        self.assertEqual(self.call("/update-local-server", **form(port=str(self.qvs_port))),
                         (0, "success"))

    def test_4_selection_and_list(self):
        wait_for(self.registered, 30, "the own server registered")
        own = self.own_name()
        for name in ("zeta", "alpha"):
            self.register_other(name)
        self.assertEqual(self.call("/select-server", name=""), (1, "name is null"))
        self.assertEqual(self.call("/select-server", name="nobody"), (1, "not found name"))
        self.assertEqual(self.call("/select-server", name=own), (0, "connect self success"))
        self.assertEqual((self.cfg()["target"]["name"], self.cfg()["target"]["ip"]),
                         (own, "127.0.0.1"))
        j = self.servers("all")
        self.assertTrue(j["dataFlag"], j)
        self.assertEqual((j["dataMsg"], j["errMsg"]), ("success", own))
        names = [r["Name"] for r in j["data"]]
        self.assertEqual(names[0], own)
        self.assertTrue(j["data"][0]["SelectStatus"])
        self.assertLess(names.index("alpha"), names.index("zeta"))
        self.assertEqual(set(self.servers("tansfer-server")), TRANSFER_KEYS)
        self.assertEqual(set(self.admin.json(API + "/transfer-server")), TRANSFER_KEYS)
        self.assertEqual(len(self.servers()), 27)

        # A mapping that is not idle holds the selection and the link (its server is off,
        # so it keeps failing to connect).
        target = free_port()
        listener = socket.create_server(("127.0.0.1", target))
        self.addCleanup(listener.close)
        status, _, body = self.admin.post("/mapping", name="m1", protocol="tcp",
                                          targetIP="127.0.0.1", targetPort=str(target),
                                          mappingPort="0")
        self.assertEqual((status, json.loads(body)["errCode"]), (200, 0), body)
        wait_for(lambda: self.admin.json(API + "/mapping-list")["data"][0]["result"]
                 != "not connect", 20, "the mapping running")
        self.assertEqual(self.call("/select-server", name=own), (1, UNSTOPPED))
        self.assertEqual(self.call("/unselect-server"), (1, UNSTOPPED))
        self.assertEqual(self.call("/close-brServer"), (1, "请先停止所有端口映射服务"))
        self.assertEqual(self.call("/stop-mapping", flag="on"), (0, "success"))
        wait_for(lambda: self.admin.json(API + "/mapping-list")["data"][0]["result"]
                 == "not connect", 20, "the mapping stopped")

        status, _, body = self.admin.request("/mapping?name=m1", "-X", "DELETE")
        self.assertEqual((status, json.loads(body)["errCode"]), (200, 0), body)

        self.assertEqual(self.call("/unselect-server"), (0, "success"))
        self.assertEqual(self.cfg()["target"]["name"], "")
        self.assertEqual(self.call("/unselect-server"), (1, "not choose server"))

        # The data centre down: the list says so, a forced release still clears.
        self.assertEqual(self.call("/select-server", name=own), (0, "connect self success"))
        self.assertEqual(self.call("/stop-brServerService"), (0, "success"))
        try:
            j = self.servers()
            self.assertFalse(j["dataFlag"])
            self.assertIsNone(j["data"])
            self.assertEqual(j["Name"], own)
            self.assertEqual(self.call("/forceCancelSelect-server"), (0, "success"))
            self.assertEqual(self.cfg()["target"]["name"], "")
        finally:
            self.assertEqual(self.call("/update-brServerService",
                                       BrServerServicePort=str(self.reg_port),
                                       BrServerServiceToken=REG_TOKEN), (0, "success"))

    def test_5_endpoint_close_and_open(self):
        for form, answer in [({"DCServerIP": ""}, "IP is null"),
                             ({"DCServerPort": ""}, "port is null"),
                             ({"DCServerPort": "0"}, "invalid(0)"),
                             ({"DCServerPort": "65536"}, "invalid(65536)"),
                             ({"DCServerPort": "9a"}, "illegal symbol(9a)"),
                             ({"DCServerToken": ""}, "Token is null")]:
            full = {"DCServerIP": "127.0.0.1", "DCServerPort": str(self.reg_port),
                    "DCServerToken": REG_TOKEN, **form}
            with self.subTest(form=form):
                self.assertEqual(self.call("/update-brServer", **full), (1, answer))
        same = {"DCServerIP": "127.0.0.1", "DCServerPort": str(self.reg_port),
                "DCServerToken": REG_TOKEN}
        wait_for(self.registered, 30, "the own server registered")
        own = self.own_name()
        self.assertEqual(self.call("/select-server", name=own), (0, "connect self success"))
        self.assertEqual(self.call("/update-brServer", **same), (0, "success"))
        self.assertEqual(self.cfg()["target"]["name"], own)

        # Close: the name goes, address and port stay, every request fails.
        self.assertEqual(self.call("/close-brServer"), (0, "success"))
        t = self.cfg()["target"]
        self.assertEqual((t["name"], t["ip"], t["isClose"]), ("", "127.0.0.1", True))
        self.assertEqual(self.call("/select-server", name=own),
                         (1, "Server service has been shut down"))
        self.assertEqual(self.servers()["dataMsg"], "Server service has been shut down")
        self.assertEqual(self.call("/close-brServer"), (0, "success"))
        self.assertEqual(self.call("/open-brServer"), (0, "success"))
        self.assertFalse(self.cfg()["target"]["isClose"])
        self.assertEqual(self.call("/close-brServer"), (0, "success"))
        self.assertEqual(self.call(API + "/open-brServerService"), (0, "success"))
        self.assertFalse(self.cfg()["target"]["isClose"])
        # The same endpoint reopens a closed link too.
        self.assertEqual(self.call("/close-brServer"), (0, "success"))
        self.assertEqual(self.call("/update-brServer", **same), (0, "success"))
        self.assertFalse(self.cfg()["target"]["isClose"])

        # A new token: the selection goes.
        wait_for(self.registered, 30, "the own server registered")
        self.assertEqual(self.call("/select-server", name=own), (0, "connect self success"))
        self.assertEqual(self.call("/update-brServer", **{**same, "DCServerToken": "newT0ken-99"}),
                         (0, "success"))
        self.assertEqual(self.cfg()["target"]["name"], "")
        self.assertEqual(self.cfg()["admin"]["DCToken"], "newT0ken-99")
        self.assertEqual(self.call("/update-defaultBrServer"), (0, "success"))
        a = self.cfg()["admin"]
        self.assertEqual((a["DCIpAddr"], a["DCPort"], a["DCToken"]),
                         ("127.0.0.1", "9900", "Hn8Tz3Vk6Qw1Ry5"))
        self.assertEqual(self.call("/update-brServer", **same), (0, "success"))
        self.assertNotIn(TOKEN, self.home.service_log())


if __name__ == "__main__":
    unittest.main()

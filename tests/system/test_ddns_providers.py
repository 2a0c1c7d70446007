"""The sending DNS providers over the real service, each against its fake API on loopback:
the caller checks of their handlers, the masked secret and the sends of the sync loop."""

import json
import os
import shutil
import tempfile
import unittest
import urllib.request

from browser import Browser, account
from qvfixture import Fake, ProgramDir, free_port, wait_for, wait_for_port
from webstart import curl

LOGIN_FORM = "<form method=\"post\" action=\"/login\">"
NOT_ADMIN = {"errCode": 1010, "errMsg": "没有管理员权限"}


class DdnsProvidersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo_dir = tempfile.mkdtemp(prefix="qvhub-ddnsp-certs-")
        cls.echo = Fake("echo_https.py", cls.echo_dir)
        cls.cf = Fake("cloudflare.py", "--token", "cf-tok")
        cls.dp = Fake("dnspod.py", "--key", "AKIDsys:dp-key")
        cls.ny = Fake("nameyun.py", "--user", "nyuser:ny-tok")
        cls.py = Fake("pubyun.py", "--user", "pyuser:py-pass")
        cls.home = ProgramDir()
        cls.home.set_endpoints(echoIPv4=[f"https://127.0.0.1:{cls.echo.port}/v4"],
                               echoIPv6=[f"https://127.0.0.1:{cls.echo.port}/v6"],
                               caFile=os.path.join(cls.echo_dir, "ca.pem"),
                               cloudflare=f"http://127.0.0.1:{cls.cf.port}",
                               tencentCloudDns=f"http://127.0.0.1:{cls.dp.port}",
                               nameYun=f"http://127.0.0.1:{cls.ny.port}",
                               pubyun=f"http://127.0.0.1:{cls.py.port}")
        cls.port = free_port()
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"),
                            {"admin": {"username": "admin", "webPort": cls.port,
                                       "webdavSwitch": False, "loAuthLogin": True},
                             "user": [account("admin", "adm1n-pw", localFilePath="/"),
                                      account("alice", "al1ce-pw")]})
        cls.home.start()
        wait_for_port(cls.port, timeout=60, proc=cls.home.proc)
        cls.base = f"http://127.0.0.1:{cls.port}"
        wait_for(lambda: "externalIP = 203.0.113.7" in cls.home.service_log(), 60, "externalIP")

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()
        cls.echo.stop()
        for f in (cls.cf, cls.dp, cls.ny, cls.py):
            f.stop()
        shutil.rmtree(cls.echo_dir, ignore_errors=True)

    def api(self, path, form=None, source=None):
        args = [] if form is None else ["-X", "POST"]
        for k, v in (form or {}).items():
            args += ["--data-urlencode", f"{k}={v}"]
        status, body = curl(self.base + path, *args, source=source)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def raw(self, path, form, source):
        args = ["-X", "POST"]
        for k, v in form.items():
            args += ["--data-urlencode", f"{k}={v}"]
        return curl(self.base + path, *args, source=source)

    @staticmethod
    def fake(fake, path, body=None):
        req = urllib.request.Request(f"http://127.0.0.1:{fake.port}{path}",
                                     data=None if body is None else json.dumps(body).encode(),
                                     method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def cfg_dns(self):
        return json.loads(self.home.read("conf", "qvhub.cfg"))["dnsConfig"]

    def check_callers(self, page, posts, login_page):
        """Caller checks of one provider's routes."""
        self.assertEqual(self.api("/api/qv/v1/" + page, source="127.0.0.2"),
                         {"errCode": 1000, "errMsg": "no login"})
        status, body = curl(self.base + "/" + page, source="127.0.0.2")
        self.assertIn(LOGIN_FORM, body)
        for p in posts:
            for path in ("/" + p, "/api/qv/v1/" + p):
                status, body = self.raw(path, {"name": "x"}, "127.0.0.2")
                self.assertEqual(status, 200, path)
                if login_page:
                    self.assertIn(LOGIN_FORM, body, path)
                else:
                    self.assertEqual(json.loads(body), {"errCode": 1000, "errMsg": "没有登陆"},
                                     path)
        alice = Browser(self.base)
        self.addCleanup(alice.close)
        self.assertEqual(alice.sign_in("alice", "al1ce-pw")["errCode"], 0)
        for path in ("/" + page, "/api/qv/v1/" + page):
            self.assertEqual(alice.json(path), NOT_ADMIN, path)
        for p in posts:
            status, _, body = alice.post("/api/qv/v1/" + p, name="x", keyID="k", keySecret="s")
            self.assertEqual(json.loads(body), NOT_ADMIN, p)

    def entries(self, page, key):
        return {e["name"]: e for e in self.api("/api/qv/v1/" + page)["data"][key] or []}

    def test_cloudflare(self):
        posts = ["update-cloudflareKey", "add-cloudflareDns", "update-cloudflareDns",
                 "delete-cloudflareDns"]
        self.check_callers("cloudflareDns", posts, login_page=True)
        self.fake(self.cf, "/_control/records", {"zone1": []})
        self.api("/update-dns-status", {"checkIPTime": 60})

        self.assertEqual(self.api("/update-cloudflareKey", {"keyID": "zone1", "keySecret": ""}),
                         {"errCode": 1, "errMsg": "keySecret is null"})
        self.assertEqual(self.api("/update-cloudflareKey", {"keyID": "zone1", "keySecret": "cf-tok"}),
                         {"errCode": 0, "errMsg": "success"})
        view = self.api("/api/qv/v1/cloudflareDns?refresh=on")
        self.assertEqual((view["data"]["keyID"], view["data"]["keySecret"],
                          view["data"]["refreshTime"]), ("zone1", "***", 600))
        self.assertTrue(view["cloudflareDns"] and view["autoRefresh"] and view["dnsSwitch"])
        self.assertNotIn("cf-tok", json.dumps(self.cfg_dns()))

        form = {"name": "fixed", "RR": "www", "type": "A", "domainName": "example.com",
                "flagStr": "define", "value": "198.51.100.1"}
        self.assertEqual(self.api("/add-cloudflareDns", dict(form, value=""))["errMsg"],
                         "value is null")
        self.assertEqual(self.api("/add-cloudflareDns", dict(form, flagStr="Auto"))["errMsg"],
                         "flagStr is error")
        self.assertEqual(self.api("/add-cloudflareDns", form)["errCode"], 0)
        wait_for(lambda: self.entries("cloudflareDns", "cloudflareMap")["fixed"]["status"]
                 == "创建成功", 30, "创建成功")
        self.assertEqual(self.api("/api/qv/v1/add-cloudflareDns",
                                  dict(form, flagStr="auto", value=""))["errCode"], 1)
        # Another entry forces a pass; the fixed entry is not sent again.
        self.assertEqual(self.api("/add-cloudflareDns",
                                  dict(form, name="auto", RR="home", flagStr="auto", value=""))
                         ["errCode"], 0)
        wait_for(lambda: self.entries("cloudflareDns", "cloudflareMap")["auto"]["status"]
                 == "创建成功", 30, "auto 创建成功")
        calls = self.fake(self.cf, "/_control/state")["calls"]
        self.assertEqual([c[0] for c in calls], ["GET", "POST", "GET", "POST"])
        zone = self.fake(self.cf, "/_control/state")["zones"]["zone1"]
        self.assertEqual([(r["name"], r["content"]) for r in zone],
                         [("www.example.com", "198.51.100.1"), ("home.example.com", "203.0.113.7")])

        # "***" keeps the token: nothing changed, nothing sent.
        self.assertEqual(self.api("/update-cloudflareKey", {"keyID": "zone1", "keySecret": "***"})
                         ["errCode"], 0)
        # "****" replaces it: every entry is sent, and refused.
        self.assertEqual(self.api("/update-cloudflareKey", {"keyID": "zone1", "keySecret": "****"})
                         ["errCode"], 0)
        wait_for(lambda: [e["status"] for e in
                          self.entries("cloudflareDns", "cloudflareMap").values()]
                 == ["Forbidden", "Forbidden"], 30, "Forbidden")
        self.assertEqual(len(self.fake(self.cf, "/_control/state")["calls"]), 6)
        self.assertEqual(self.api("/update-cloudflareKey", {"keyID": "zone1", "keySecret": "cf-tok"})
                         ["errCode"], 0)
        wait_for(lambda: [e["status"] for e in
                          self.entries("cloudflareDns", "cloudflareMap").values()]
                 == ["更新成功", "更新成功"], 30, "更新成功")
        self.assertEqual(self.api("/update-cloudflareDns", dict(form, value="198.51.100.2"))
                         ["errCode"], 0)
        wait_for(lambda: self.fake(self.cf, "/_control/state")["zones"]["zone1"][0]["content"]
                 == "198.51.100.2", 30, "changed record")
        self.assertEqual(self.api("/delete-cloudflareDns", {"name": "auto"})["errCode"], 0)
        self.assertEqual(self.api("/delete-cloudflareDns", {"name": "auto"})["errMsg"],
                         "auto 不存在")
        self.assertNotIn("cf-tok", self.home.service_log())
        self.assertIsNone(self.home.proc.poll())

    def provider_round(self, page, key_path, add_path, id_field, secret_field, map_key, ids,
                       form, expect_status):
        """Key update with the masked secret, one fixed entry sent once, "****" replaced."""
        self.api("/update-dns-status", {"checkIPTime": 60})
        self.assertEqual(self.api(key_path, {id_field: ids[0], secret_field: ""})["errMsg"],
                         secret_field + " is null")
        self.assertEqual(self.api(key_path, {id_field: ids[0], secret_field: ids[1]}),
                         {"errCode": 0, "errMsg": "success"})
        view = self.api("/api/qv/v1/" + page)
        self.assertEqual((view["data"][id_field], view["data"][secret_field],
                          view["data"]["refreshTime"]), (ids[0], "***", 600))
        self.assertNotIn(ids[1], json.dumps(self.cfg_dns()))
        self.assertEqual(self.api(add_path, form)["errCode"], 0)
        wait_for(lambda: self.entries(page, map_key)[form["name"]]["status"] == expect_status,
                 30, expect_status)
        self.assertEqual(self.api(key_path, {id_field: ids[0], secret_field: "***"})["errCode"], 0)
        self.assertEqual(self.api(key_path, {id_field: ids[0], secret_field: "****"})["errCode"], 0)
        wait_for(lambda: self.entries(page, map_key)[form["name"]]["status"] != expect_status,
                 30, "refused")
        refused = self.entries(page, map_key)[form["name"]]
        self.assertTrue(refused["updateFlag"])
        self.assertNotIn(ids[1], self.home.service_log())
        return refused["status"]

    def test_dnspod(self):
        self.check_callers("tencentcloudDns", ["update-tencentcloudKey", "add-tencentcloudDns",
                                               "update-tencentcloudDns", "delete-tencentcloudDns"],
                           login_page=True)
        self.fake(self.dp, "/_control/records", {})
        form = {"name": "dp", "RR": "www", "type": "A", "domainName": "example.com",
                "flagStr": "define", "value": "198.51.100.1"}
        status = self.provider_round("tencentcloudDns", "/update-tencentcloudKey",
                                     "/add-tencentcloudDns", "secretId", "secretKey",
                                     "tencentcloudMap", ("AKIDsys", "dp-key"), form, "创建成功")
        self.assertEqual(status, "The provided credentials could not be validated.")
        calls = self.fake(self.dp, "/_control/state")["calls"]
        self.assertEqual([c[0] for c in calls if c[2] == ""], ["CreateRecord"])

    def test_nameyun(self):
        self.check_callers("nameyunDns", ["update-nameyunKey", "add-nameyunDns",
                                          "update-nameyunDns", "delete-nameyunDns"],
                           login_page=False)
        self.fake(self.ny, "/_control/records", {})
        form = {"name": "ny", "RR": "www", "type": "A", "domainName": "example.com",
                "flagStr": "define", "value": "198.51.100.1"}
        status = self.provider_round("nameyunDns", "/update-nameyunKey", "/add-nameyunDns",
                                     "keyID", "keySecret", "nameYunMap", ("nyuser", "ny-tok"),
                                     form, "创建成功")
        self.assertEqual(status, "Unauthorized")

    def test_pubyun(self):
        self.check_callers("pubyunDns", ["update-pubyunKey", "add-pubyunDns",
                                         "update-pubyunDns", "delete-pubyunDns"],
                           login_page=False)
        form = {"name": "py", "type": "A", "domainName": "h.example.com",
                "flagStr": "define", "value": "198.51.100.1"}
        status = self.provider_round("pubyunDns", "/update-pubyunKey", "/add-pubyunDns",
                                     "keyID", "keySecret", "pubyunMap", ("pyuser", "py-pass"),
                                     form, "更新成功(good 198.51.100.1)")
        self.assertEqual(status, "身份认证出错，请检查用户名和密码")


if __name__ == "__main__":
    unittest.main()

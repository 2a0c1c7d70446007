"""Dynamic DNS over the real service: the switch, the check interval and the AliDNS
provider against fake echo and AliDNS services on loopback."""

import json
import os
import subprocess
import tempfile
import time
import unittest
import urllib.request

from browser import Browser, account
from qvfixture import Fake, ProgramDir, free_port, wait_for, wait_for_port
from webstart import curl


PAUSE_MS = 4000


class DdnsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="qvhub-ddns-certs-")
        echo_dir = os.path.join(cls.certs, "echo")
        ali_dir = os.path.join(cls.certs, "ali")
        os.makedirs(echo_dir)
        os.makedirs(ali_dir)
        cls.echo = Fake("echo_https.py", echo_dir)
        cls.ali = Fake("alidns.py", "--tls", ali_dir)
        # One CA file trusted for both fakes.
        ca = os.path.join(cls.certs, "cas.pem")
        with open(ca, "w") as out:
            for d in (echo_dir, ali_dir):
                with open(os.path.join(d, "ca.pem")) as f:
                    out.write(f.read())
        cls.home = ProgramDir()
        cls.home.set_endpoints(echoIPv4=[f"https://127.0.0.1:{cls.echo.port}/v4"],
                               echoIPv6=[f"https://127.0.0.1:{cls.echo.port}/v6"],
                               caFile=ca, aliDns=f"https://127.0.0.1:{cls.ali.port}")
        # A pause after a change long enough to tell from an answer slowed by a busy machine.
        config = json.loads(cls.home.read("conf", "service.json"))
        config["ddnsTimings"] = {"pauseAfterChange": PAUSE_MS}
        cls.home.write_json(os.path.join("conf", "service.json"), config)
        cls.port = free_port()
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"),
                            {"admin": {"username": "admin", "webPort": cls.port,
                                       "webdavSwitch": False, "loAuthLogin": True},
                             "user": [account("admin", "adm1n-pw", localFilePath="/"),
                                      account("alice", "al1ce-pw")]})
        cls.home.start()
        wait_for_port(cls.port, timeout=60, proc=cls.home.proc)
        cls.base = f"http://127.0.0.1:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()
        cls.echo.stop()
        cls.ali.stop()

    def api(self, path, form=None, source=None):
        """errCode and the JSON answer of one request (a POST when form is given)."""
        args = [] if form is None else ["-X", "POST"]
        for k, v in (form or {}).items():
            args += ["--data-urlencode", f"{k}={v}"]
        status, body = curl(self.base + path, *args, source=source)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def fake_state(self):
        url = f"https://127.0.0.1:{self.ali.port}/_control/state"
        import ssl
        ctx = ssl.create_default_context(cafile=os.path.join(self.certs, "ali", "ca.pem"))
        with urllib.request.urlopen(url, context=ctx, timeout=10) as r:
            return json.loads(r.read())

    def test_a_switched_off_at_start(self):
        wait_for(lambda: "externalIP = 203.0.113.7" in self.home.service_log(), 60,
                 "externalIP in the service log")
        self.assertIn("externalIPV6 = 2001:db8::7", self.home.service_log())
        time.sleep(1.5)  # a few ticks of the idle loops
        self.assertEqual(self.fake_state()["calls"], [])

    def test_b_access(self):
        for path in ("/api/qv/v1/aliDns", "/api/qv/v1/get-dns-status"):
            self.assertEqual(self.api(path, source="127.0.0.2"),
                             {"errCode": 1000, "errMsg": "no login"}, path)
        for path in ("/update-dns-status", "/stop-dns-status", "/add-aliDns", "/update-aliDns",
                     "/inactivate-aliDns", "/delete-aliDns", "/update-aliKey",
                     "/api/qv/v1/update-aliKey"):
            self.assertEqual(self.api(path, {"name": "x"}, source="127.0.0.2"),
                             {"errCode": 1000, "errMsg": "没有登陆"}, path)
        status, body = curl(self.base + "/aliDns", source="127.0.0.2")
        self.assertEqual(status, 200)
        self.assertIn("<form method=\"post\" action=\"/login\">", body)
        # A signed-in user who is not an administrator, on every route.
        alice = Browser(self.base)
        self.addCleanup(alice.close)
        answer = alice.sign_in("alice", "al1ce-pw")
        self.assertEqual(answer["errCode"], 0, answer)
        not_admin = {"errCode": 1010, "errMsg": "没有管理员权限"}
        for path in ("/aliDns", "/api/qv/v1/aliDns", "/get-dns-status",
                     "/api/qv/v1/get-dns-status"):
            self.assertEqual(alice.json(path), not_admin, path)
        for path in ("/update-dns-status", "/stop-dns-status", "/add-aliDns", "/update-aliKey",
                     "/api/qv/v1/inactivate-aliDns", "/api/qv/v1/delete-aliDns"):
            status, _, body = alice.post(path, name="x", checkIPTime="5")
            self.assertEqual(json.loads(body), not_admin, path)
        # This machine, with loopback sign-in: an administrator.
        listing = self.api("/api/qv/v1/get-dns-status")
        self.assertEqual(listing["errCode"], 0)
        self.assertFalse(listing["data"]["switch"])
        status, body = curl(self.base + "/aliDns")
        self.assertIn('"provider":"aliDns"', body)

    def test_c_check_interval(self):
        for text, msg in (("0", "0invalid(1~99999)"), ("100000", "100000invalid(1~99999)"),
                          ("abc", 'abc invalid:parsing "abc": invalid syntax')):
            self.assertEqual(self.api("/update-dns-status", {"checkIPTime": text}),
                             {"errCode": 1, "errMsg": msg})
        for n in (99999, 1):
            self.assertEqual(self.api("/update-dns-status", {"checkIPTime": n})["errCode"], 0)
        self.assertEqual(self.cfg_dns()["checkIPTime"], 1)
        self.assertTrue(self.cfg_dns()["switch"])
        # The same interval again, already on: success, and nothing is saved.
        before = os.stat(self.home.file("conf", "qvhub.cfg")).st_mtime_ns
        self.assertEqual(self.api("/update-dns-status", {"checkIPTime": 1}),
                         {"errCode": 0, "errMsg": "success"})
        self.assertEqual(os.stat(self.home.file("conf", "qvhub.cfg")).st_mtime_ns, before)

    def cfg_dns(self):
        return json.loads(self.home.read("conf", "qvhub.cfg"))["dnsConfig"]

    def entry(self, name):
        data = self.api("/api/qv/v1/aliDns")["data"]
        return next((e for e in data["DNSMapping"] or [] if e["name"] == name), None)

    def test_d_alidns_provider(self):
        self.api("/update-dns-status", {"checkIPTime": 60})
        form = {"name": "web", "RR": "www", "type": "A", "domainName": "example.test"}
        for missing, msg in (("name", "name is null"), ("RR", "RR is null"),
                             ("type", "dnsType is null"), ("domainName", "domainName is null")):
            f = dict(form, flagStr="auto")
            f[missing] = ""
            self.assertEqual(self.api("/add-aliDns", f), {"errCode": 1, "errMsg": msg})
        self.assertEqual(self.api("/add-aliDns", dict(form, flagStr="define"))["errMsg"],
                         "value is null")
        self.assertEqual(self.api("/add-aliDns", dict(form, flagStr="x"))["errMsg"],
                         "flagStr is error")
        self.assertEqual(self.api("/update-aliKey", {"keyID": "testid", "keySecret": ""}),
                         {"errCode": 1, "errMsg": "keySecret is null"})

        self.assertEqual(self.api("/update-aliKey", {"keyID": "testid", "keySecret": "testsecret"}),
                         {"errCode": 0, "errMsg": "success"})
        listing = self.api("/api/qv/v1/aliDns")
        self.assertEqual(listing["data"]["keySecret"], "***")
        self.assertTrue(listing["dnsSwitch"])
        self.assertEqual(self.api("/add-aliDns", dict(form, flagStr="auto")),
                         {"errCode": 0, "errMsg": "success"})
        self.assertEqual(self.api("/add-aliDns", dict(form, flagStr="auto"))["errMsg"],
                         "web 已经存在")
        # The answer comes at once; the connection then rests a second before it reads
        # the next request.
        started = time.monotonic()
        out = subprocess.run(
            ["curl", "-s", "-o", "/dev/null", "-w", "%{time_total} %{num_connects}\n",
             "--data-urlencode", "name=nobody", self.base + "/delete-aliDns",
             "--next", "-s", "-o", "/dev/null", "-w", "%{time_total} %{num_connects}\n",
             "--data-urlencode", "name=nobody", self.base + "/inactivate-aliDns",
             "--next", "-s", "-o", "/dev/null", "-w", "%{time_total} %{num_connects}\n",
             self.base + "/api/qv/v1/aliDns"],
            capture_output=True, text=True, timeout=60).stdout.split("\n")
        total = time.monotonic() - started
        self.assertEqual([line.split()[1] for line in out[:3]], ["1", "0", "0"], out)
        pause = PAUSE_MS / 1000
        self.assertLess(float(out[1].split()[0]), pause - 1.5, "inactivate answers before its pause")
        self.assertGreaterEqual(total, pause, "the next request waits for the pause")
        wait_for(lambda: (self.entry("web") or {}).get("status") == "已激活", 30, "已激活")
        records = self.fake_state()["records"]
        self.assertEqual([(r["RR"], r["Value"]) for r in records], [("www", "203.0.113.7")])
        # The pages' "***" sent back keeps the secret; the next pass finds the record id.
        self.assertEqual(self.api("/update-aliKey", {"keyID": "testid", "keySecret": "***"}),
                         {"errCode": 0, "errMsg": "success"})
        wait_for(lambda: (self.entry("web") or {}).get("recordId") == records[0]["RecordId"],
                 30, "record id")
        self.assertEqual(self.cfg_dns()["aliyunDNS"]["keySecret"], "testsecret")

        self.assertEqual(self.api("/inactivate-aliDns", {"name": "web"})["errCode"], 0)
        self.assertEqual(self.fake_state()["records"], [])
        self.assertEqual(self.entry("web")["status"], "未激活")
        self.assertEqual(self.api("/delete-aliDns", {"name": "web"})["errCode"], 0)
        self.assertIsNone(self.entry("web"))
        self.assertEqual(self.api("/stop-dns-status", {}), {"errCode": 0, "errMsg": "success"})
        self.assertFalse(self.cfg_dns()["switch"])
        self.assertNotIn("testsecret", self.home.service_log())
        self.assertIsNone(self.home.proc.poll())


if __name__ == "__main__":
    unittest.main()

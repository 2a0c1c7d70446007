"""The data-centre client of one installation (B, the web test host as an installation)
against the relay registry of another (A, the real binary), with shortened timings."""

import json
import os
import unittest

from browser import Browser, account
from qvfixture import LOOPBACK_ENDPOINTS, ProgramDir, free_port, wait_for, wait_for_port
from webhost import WebHost
from webstart import curl

REG_TOKEN = "regT0ken-4567"
B_ADMIN = "Adm1n-pass"
SEED_NAME = "N1700000000"
OTHER = "127.0.0.2"  # a second installation's address: not B's
B_TIMINGS = {"dcRegisterRetry": 2000, "dcRegisterAgain": 1500, "dcIdleCheck": 500,
             "dcSelectPause": 100, "dcHeartbeat": 500, "dcHeartbeatRetry": 1000,
             "dcRegisteredPoll": 100}


class DataCentre(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.a = ProgramDir()
        cls.b = WebHost()
        cls.reg_port = free_port()
        cls.b_ctl = free_port()
        cls.a.write_json(os.path.join("conf", "qvhub.cfg"), {
            "admin": {"webPort": free_port(), "webdavSwitch": False},
            "log": {"level": "debug"},
            "BRServer": {"index": 1, "token": REG_TOKEN, "port": cls.reg_port, "status": True},
        })
        cls.b.write("conf/qvhub.cfg", json.dumps({
            "admin": {"username": "admin", "webPort": free_port(), "webdavSwitch": False,
                      "loAuthLogin": False, "DCIpAddr": "127.0.0.1",
                      "DCPort": str(cls.reg_port), "DCToken": REG_TOKEN},
            "user": [account("admin", B_ADMIN)],
            "log": {"level": "debug"},
            "qvs": {"index": 1, "name": SEED_NAME, "ip": "127.0.0.1", "port": cls.b_ctl,
                    "token": "btoken123", "switch": False, "global": "off",
                    "maxConnectNum": 10, "remark": "b", "secondToken": ""},
            "target": {"index": 1, "name": "relayX", "ip": "", "port": 0, "token": "",
                       "isClose": False},
        }).encode())
        cls.b.write_config(endpoints=LOOPBACK_ENDPOINTS, relayTimings=B_TIMINGS)
        try:
            cls.start_a()
            cls.b.start("--installation", "--port", "0")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def start_a(cls):
        cls.a.start()
        wait_for_port(cls.reg_port, timeout=60, proc=cls.a.proc)

    @classmethod
    def tearDownClass(cls):
        cls.b.remove()
        cls.a.remove()

    # --- A's registry, as other installations reach it ---
    def reg(self, path, form=None, query="", source=None):
        args = []
        if form is not None:
            for key, value in {**form, "token": REG_TOKEN}.items():
                args += ["--data-urlencode", f"{key}={value}"]
            url = f"http://127.0.0.1:{self.reg_port}/api/v1{path}"
        else:
            url = f"http://127.0.0.1:{self.reg_port}/api/v1{path}?token={REG_TOKEN}&{query}"
        status, body = curl(url, *args, source=source)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def register_other(self, name, token="othertok1", global_="on"):
        j = self.reg("/create-client-service",
                     {"name": name, "ipAddr": "10.9.9.9", "port": "7000", "privToken": token,
                      "maxConnectNum": "5", "global": global_, "os": "linux"}, source=OTHER)
        self.assertEqual(j["errCode"], 0, j)
        return j["errMsg"]

    def rows_all(self):
        data = self.reg("/list-client-service", query="pn=x&ks=all")["data"] or []
        return {r["Name"]: r for r in data}

    # --- B ---
    def b_call(self, path, form=None):
        args = []
        if form is not None:
            args = ["-X", "POST"]
            for key, value in form.items():
                args += ["--data-urlencode", f"{key}={value}"]
        status, body = curl(self.b.url(path), *args)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def b_answer(self, path, form=None):
        j = self.b_call(path, form if form is not None else {})
        return j["errCode"], j["errMsg"]

    def state(self):
        return self.b_call("/test/dc/state")

    def b_cfg(self):
        with open(self.b.file("conf", "qvhub.cfg"), encoding="utf-8") as f:
            return json.load(f)

    def b_log(self):
        text = ""
        for name in sorted(os.listdir(self.b.file("log"))):
            with open(self.b.file("log", name), encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def test_1_registers_under_a_fixed_name_and_selects_its_stored_relay(self):
        mid = self.state()["machineID"]
        self.assertRegex(mid, r"^[0-9a-f]{32}$")
        self.assertFalse(self.state()["registered"])
        # The fixed name is taken by another installation; B's stored relay is public.
        self.register_other(SEED_NAME + mid)
        self.register_other("relayX")
        self.assertEqual(self.b_answer("/test/dc/init"), (0, "success"))

        # "name exist!": a fresh candidate, stored once it is registered.
        def renamed():
            name = self.b_cfg()["qvs"]["name"]
            return name != SEED_NAME + mid and name.endswith(mid) and name in self.rows_all()
        wait_for(renamed, 20, "the new name registered")
        name = self.b_cfg()["qvs"]["name"]
        self.assertRegex(name, r"^N\d{10}" + mid + "$")
        self.assertIn(f"---------------name:{SEED_NAME + mid} exist", self.b_log())

        # The stored relay is selected again after the registration.
        wait_for(lambda: self.b_cfg()["target"]["ip"] == "10.9.9.9", 20, "the re-selection")
        target = self.b_cfg()["target"]
        self.assertEqual((target["name"], target["port"], target["token"]),
                         ("relayX", 7000, "othertok1"))
        self.assertEqual(self.rows_all()["relayX"]["ConnectNum"], 1)
        wait_for(lambda: self.state()["heartbeatOK"], 10, "an accepted heartbeat")
        st = self.state()
        self.assertTrue(st["registered"] and st["serverSelected"] and st["hasKey"], st)
        log = self.b_log()
        self.assertIn("----------------------select server([relayX]", log)
        self.assertNotIn("btoken123", log)
        self.assertNotIn(REG_TOKEN, log)
        self.assertNotIn(REG_TOKEN, self.a.service_log())

    def test_2_lists_updates_and_selects_its_own_server(self):
        own = self.b_cfg()["qvs"]["name"]
        j = self.b_call("/test/dc/list?mode=all")
        self.assertEqual(j["errCode"], 0, j)
        rows = {r["Name"]: r for r in json.loads(j["body"])["data"]}
        self.assertIn(own, rows)
        self.assertEqual(rows[own]["PrivToken"], "")  # "all" hides other groups' tokens
        j = self.b_call(f"/test/dc/list?mode=priv&sn={own}")
        rows = json.loads(j["body"])["data"]
        self.assertEqual([(r["Name"], r["PrivToken"]) for r in rows], [(own, "btoken123")])
        j = self.b_call("/test/dc/list?mode=priv&sn=")
        self.assertEqual({r["Name"] for r in json.loads(j["body"])["data"]},
                         {own, "relayX", SEED_NAME + self.state()["machineID"]})

        self.assertEqual(self.b_answer("/test/dc/update"), (0, "success"))
        self.assertEqual(self.b_answer("/test/dc/select", {"name": "nobody"}),
                         (1, "not found name"))
        self.assertEqual(self.b_answer("/test/dc/select", {"name": own}), (0, "success"))
        target = self.b_cfg()["target"]
        self.assertEqual((target["name"], target["ip"], target["port"], target["token"]),
                         (own, "127.0.0.1", self.b_ctl, "btoken123"))
        rows = self.rows_all()
        self.assertEqual((rows["relayX"]["ConnectNum"], rows[own]["ConnectNum"]), (0, 1))

    def test_3_a_closed_link_fails_every_request(self):
        closed = (1, "Server service has been shut down")
        self.assertEqual(self.b_answer("/test/dc/link", {"close": "1"}), (0, "success"))
        try:
            self.assertEqual(self.b_answer("/test/dc/update"), closed)
            self.assertEqual(self.b_call("/test/dc/list?mode=all")["errMsg"], closed[1])
            self.assertEqual(self.b_answer("/test/dc/select", {"name": "relayX"}), closed)
            self.assertEqual(self.b_answer("/test/dc/unselect", {"force": "0"}), closed)
            wait_for(lambda: not self.state()["heartbeatOK"], 10, "the failed heartbeat")
        finally:
            self.assertEqual(self.b_answer("/test/dc/link", {"close": "0"}), (0, "success"))
        self.assertEqual(self.b_cfg()["target"]["ip"], "127.0.0.1")  # the selection stays

    def test_4_a_restarted_registry_learns_b_again(self):
        own = self.b_cfg()["qvs"]["name"]
        # Closed while A restarts, so that no loop of B reaches the new A first: the
        # update meets "<name> unexist!", registers once and updates again.
        self.assertEqual(self.b_answer("/test/dc/link", {"close": "1"}), (0, "success"))
        self.a.stop()
        self.start_a()
        self.assertEqual(self.rows_all(), {})
        self.assertEqual(self.b_answer("/test/dc/link", {"close": "0", "then": "update"}),
                         (0, "success"))
        self.assertIn(f"try  PostConnectDataServer {own}", self.b_log())
        self.assertIn(own, self.rows_all())
        # The loops register and select the stored server (B's own) again.
        wait_for(lambda: self.rows_all().get(own, {}).get("ConnectNum") == 1, 20,
                 "B selected again at the restarted A")
        wait_for(lambda: self.state()["heartbeatOK"], 10, "an accepted heartbeat")
        self.assertEqual(self.b_cfg()["target"]["ip"], "127.0.0.1")
        self.assertTrue(self.state()["serverSelected"])

    def test_5_forced_unselect_while_a_is_down(self):
        self.a.stop()
        try:
            errcode, msg = self.b_answer("/test/dc/unselect", {"force": "0"})
            self.assertEqual(errcode, 1)
            self.assertNotEqual(self.b_cfg()["target"]["name"], "")
            self.assertEqual(self.b_answer("/test/dc/unselect", {"force": "1"}), (0, "success"))
            target = self.b_cfg()["target"]
            self.assertEqual((target["name"], target["ip"], target["port"], target["token"]),
                             ("", "", 0, ""))
            self.assertFalse(self.state()["serverSelected"])
            self.assertEqual(self.b_answer("/test/dc/unselect", {"force": "1"}),
                             (1, "not choose server"))
            j = self.b_call("/test/dc/list?mode=all")
            self.assertEqual((j["errCode"], j["errMsg"]), (1, "get server data failed"))
        finally:
            self.start_a()

    def test_6_web_handlers_set_the_tunnel_retry_and_a_new_token_drops_the_key(self):
        admin = Browser(self.b.url(""))
        self.addCleanup(admin.close)
        self.assertEqual(admin.sign_in("admin", B_ADMIN)["errCode"], 0)

        def call(path, **form):
            status, _, body = admin.post(path, **form)
            self.assertEqual(status, 200, body)
            j = json.loads(body)
            return j["errCode"], j["errMsg"]

        own = self.b_cfg()["qvs"]["name"]
        wait_for(lambda: own in self.rows_all(), 30, "B registered at the restarted A")
        # Only a selection or release that succeeds sets the counter.
        for path, form, answer, retry in [
                ("/select-server", {"name": "nobody"}, (1, "not found name"), 0),
                ("/select-server", {"name": own}, (0, "connect self success"), 99999),
                ("/unselect-server", {}, (0, "success"), 99999),
                ("/unselect-server", {}, (1, "not choose server"), 0),
                ("/forceCancelSelect-server", {}, (1, "not choose server"), 0)]:
            with self.subTest(path=path, form=form):
                self.assertEqual(self.b_answer("/test/dc/tunnel-retry"), (0, "success"))
                self.assertEqual(call(path, **form), answer)
                self.assertEqual(self.state()["tunnelRetryCount"], retry)

        # A new token forgets the key; A refuses that token, so none comes back.
        endpoint = {"DCServerIP": "127.0.0.1", "DCServerPort": str(self.reg_port)}
        self.assertEqual(call("/update-brServer", DCServerToken="otherT0ken-1", **endpoint),
                         (0, "success"))
        self.assertFalse(self.state()["hasKey"])
        self.assertEqual(self.b_cfg()["target"]["name"], "")
        with self.assertRaises(AssertionError):
            wait_for(lambda: self.state()["hasKey"], 3, "a key under the wrong token")
        self.assertEqual(call("/update-brServer", DCServerToken=REG_TOKEN, **endpoint),
                         (0, "success"))
        wait_for(lambda: self.state()["hasKey"], 20, "B registered again")
        self.assertNotIn(REG_TOKEN, self.b_log())


if __name__ == "__main__":
    unittest.main()

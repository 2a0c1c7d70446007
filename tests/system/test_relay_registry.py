"""The relay registry of the real binary: switched on through the settings API, then
driven over curl as other installations drive it."""

import json
import unittest

from settingscase import API, SettingsCase
from qvfixture import free_port
from webstart import curl, hold_port

TOKEN = "regtoken123"


class RelayRegistry(SettingsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.reg_port = free_port()

    def reg(self, path, form=None, query="", token=TOKEN, method=None):
        cmd = []
        if form is not None:
            form = dict(form)
            if token is not None:
                form["token"] = token
            for key, value in form.items():
                cmd += ["--data-urlencode", f"{key}={value}"]
        elif token is not None:
            query = (query + "&" if query else "") + "token=" + token
        if method:
            cmd += ["-X", method]
        url = f"http://127.0.0.1:{self.reg_port}/api/v1{path}" + ("?" + query if query else "")
        return curl(url, *cmd)

    def ok(self, path, form=None, query=""):
        status, body = self.reg(path, form, query)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def create(self, name, port="7000", token="grouptok", maxn="10", **extra):
        return self.ok("/create-client-service",
                       {"name": name, "ipAddr": "10.1.1.1", "port": port, "privToken": token,
                        "maxConnectNum": maxn, "os": "linux", **extra})

    def test_1_service_control_and_api(self):
        self.assertEqual(self.reply(API + "/update-brServerService",
                                    {"BrServerServiceToken": "short"}),
                         (1, "token(short) is error(length 10-20)"))
        self.assertEqual(self.reply(API + "/update-brServerService",
                                    {"BrServerServicePort": "abc", "BrServerServiceToken": TOKEN}),
                         (1, "illegal symbol(abc)"))
        self.assertEqual(self.reply(API + "/update-brServerService",
                                    {"BrServerServicePort": "0", "BrServerServiceToken": TOKEN}),
                         (1, "invalid(0)"))
        held = hold_port(self.reg_port)
        try:
            self.assertEqual(
                self.reply(API + "/update-brServerService",
                           {"BrServerServicePort": str(self.reg_port),
                            "BrServerServiceToken": TOKEN}),
                (1, f"address already in use({self.reg_port})"))
        finally:
            held.close()
        self.assertEqual(self.reply(API + "/update-brServerService",
                                    {"BrServerServicePort": str(self.reg_port),
                                     "BrServerServiceToken": TOKEN}), (0, "success"))
        self.assertTrue(self.settings()["BRServerStatus"])

        # Token filter, unknown routes and preflight.
        status, body = self.reg("/heartbeat", token=None)
        self.assertEqual((status, json.loads(body)["errMsg"]), (401, "Token required"))
        status, body = self.reg("/heartbeat", token="wrongtoken!")
        self.assertEqual((status, json.loads(body)["errMsg"]), (200, "Invalid Token"))
        for path, method in (("/nowhere", None), ("/create-client-service", "GET")):
            status, body = self.reg(path, token=None, method=method)
            self.assertEqual(status, 404)
            self.assertEqual(json.loads(body), {"errCode": 404, "errMsg": "404, page not exists!"})
        status, _ = curl(f"http://127.0.0.1:{self.reg_port}/api/v1/heartbeat", "-X", "OPTIONS",
                         "-H", "Origin: http://x.example")
        self.assertEqual(status, 204)

        # Create checks and keys.
        bad = self.ok("/create-client-service", {"name": "a", "ipAddr": "1.1.1.1", "port": "1",
                                                  "privToken": "x" * 16, "maxConnectNum": "5"})
        self.assertEqual(bad["errMsg"], "privToken length16(5~15) error")
        for maxn in ("0", "1000", "abc"):
            j = self.ok("/create-client-service", {"name": "a", "ipAddr": "1.1.1.1", "port": "1",
                                                    "privToken": "abcde", "maxConnectNum": maxn})
            self.assertEqual(j["errMsg"], "maxConnectNum is error(1-999)")
        j = self.ok("/create-client-service", {"name": "a"})
        self.assertEqual(j["errMsg"], "ipAddr is null")
        keys = self.create("relayA", maxn="1")["errMsg"]
        self.assertEqual(len(keys), 10)
        # Made over loopback, which every local process shares: registering the same values
        # again gives the keys back only to a caller that shows them.
        self.assertEqual(self.create("relayA"), {"errCode": 1, "errMsg": "name exist!"})
        self.assertEqual(self.create("relayA", keys="x" * 10),
                         {"errCode": 1, "errMsg": "name exist!"})
        self.assertEqual(self.create("relayA", keys=keys)["errMsg"], keys)
        self.assertEqual(self.create("relayA", port="7001", keys=keys),
                         {"errCode": 1, "errMsg": "name exist!"})
        upd = {"name": "relayA", "keys": keys, "ipAddr": "10.1.1.1", "port": "7000",
               "privToken": "grouptok", "maxConnectNum": "1"}
        self.assertEqual(self.ok("/update-client-service", upd)["errMsg"],
                         "update relayA success!")
        self.assertEqual(self.ok("/update-client-service", {**upd, "keys": "x" * 10})["errMsg"],
                         "keys error!")
        self.assertEqual(self.ok("/update-client-service", {**upd, "name": "zz"})["errMsg"],
                         "zz unexist!")
        self.assertEqual(self.ok("/update-client-service",
                                 {k: v for k, v in upd.items() if k != "maxConnectNum"})["errMsg"],
                         "strConnectMaxNum is null")

        kb = self.create("relayB")["errMsg"]
        kc = self.create("relayC", token="othertok")["errMsg"]
        self.assertEqual(self.ok("/select-server", {"pn": "relayB", "sn": "relayA", "ks": kb}),
                         {"errCode": 0, "errMsg": "success"})
        self.assertEqual(self.ok("/select-server", {"pn": "relayC", "sn": "relayA", "ks": kc}),
                         {"errCode": 1, "errMsg": "reach the maximum 1(1)"})
        self.assertEqual(self.ok("/heartbeat", query=f"pn=relayB&ks={kb}&sn=relayA")["errMsg"],
                         "v1.6.3")

        lst = self.ok("/list-client-service", query=f"pn=relayB&ks={kb}")
        self.assertEqual(sorted(r["Name"] for r in lst["data"]), ["relayA", "relayB"])
        self.assertEqual(lst["tips"], "")
        lst = self.ok("/list-client-service", query="pn=relayB&ks=all")
        tokens = {r["Name"]: r["PrivToken"] for r in lst["data"]}
        self.assertEqual(tokens, {"relayA": "", "relayB": "", "relayC": ""})
        lst = self.ok("/list-client-service", query="pn=relayB&ks=wrong")
        self.assertIsNone(lst["data"])

        j = self.ok("/official-ip", query="officialIP=10.1.1.1&name=relay&keys=Zq7Wm4Lp9Xr2&flag=OFF")
        self.assertEqual(j["errMsg"], "success")
        lst = self.ok("/list-client-service", query=f"pn=relayB&ks={kb}&sn=relayA")
        self.assertTrue(lst["data"][0]["IsBelong"])

    def test_2_token_change_keeps_records_and_stop(self):
        new_token = "anothertoken1"
        self.assertEqual(self.reply(API + "/update-brServerService",
                                    {"BrServerServiceToken": new_token}), (0, "success"))
        status, body = self.reg("/heartbeat", query="pn=relayB&ks=x")
        self.assertEqual(json.loads(body)["errMsg"], "Invalid Token")
        status, body = self.reg("/list-client-service", query="pn=x&ks=all", token=new_token)
        self.assertEqual(len(json.loads(body)["data"]), 3)
        self.assertEqual(self.reply(API + "/stop-brServerService", {}), (0, "success"))
        self.assertFalse(self.settings()["BRServerStatus"])
        self.assertEqual(self.reply(API + "/stop-brServerService", {}), (1, "already stop"))


if __name__ == "__main__":
    unittest.main()

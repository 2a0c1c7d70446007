"""The WebDAV settings page in headless Chromium, and its JSON form over curl."""

import json
import os
import shutil
import tempfile
import unittest

from browser import account
from browsertest import BrowserClass
from qvfixture import free_port, wait_for_port

ADMIN = "Adm1n!pass"
DATA = tempfile.mkdtemp(prefix="qvhub-davpage-")


def grant(name, read_only=False, no_delete=False):
    path = os.path.join(DATA, name)
    os.makedirs(path, exist_ok=True)
    return {"dir": path, "fileName": "/" + name, "readOnly": read_only, "noDelete": no_delete,
            "usage": "NA"}


class WebdavPage(BrowserClass):
    http_port = free_port()
    accounts = [account("admin", ADMIN, localFilePath="/"),
                account("alice", "alice-pw", webdavSwitch=True, syncFileToken="sync-secret",
                        webdav=[grant("a"), grant("b", read_only=True)]),
                account("bob", "bob-pw"),
                account("carol", "carol-pw", webdavSwitch=True, webdav=[grant("a")])]

    @classmethod
    def prepare(cls):
        os.makedirs(os.path.join(DATA, "c"), exist_ok=True)
        path = cls.home.file("conf", "qvhub.cfg")
        with open(path) as f:
            cfg = json.load(f)
        cfg["dav"] = {"index": 1, "port": free_port(), "flag": False, "protocol": "https",
                      "port2": cls.http_port, "flag2": True, "protocol2": "http",
                      "webProtocol": False}
        with open(path, "w") as f:
            json.dump(cfg, f)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        wait_for_port(cls.http_port, timeout=60, proc=cls.home.proc)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(DATA, ignore_errors=True)

    def test_json_form_hides_secrets(self):
        b = self.signed_in("admin", ADMIN)
        j = b.json("/get-webdav")
        self.assertEqual((j["errCode"], j["port2"], j["flag2"], j["status2"], j["status"]),
                         (0, self.http_port, True, True, False))
        rows = {u["username"]: u for u in j["user"]}
        self.assertEqual(set(rows), {"admin", "alice", "bob", "carol"})
        for u in rows.values():
            self.assertEqual((u["password"], u["syncFileToken"], u["usage"], u["status"]),
                             ("", "", "NA", True))
        self.assertNotIn("sync-secret", json.dumps(j))
        # Not for a user without administrator rights: the page answers with the user list.
        bob = self.signed_in("bob", "bob-pw")
        self.assertEqual(bob.json("/get-webdav"), {"errCode": 1010, "errMsg": "没有管理员权限"})
        status, _, body = bob.get("/webdav")
        self.assertEqual(status, 200)
        self.assertIn("<title>用户配置</title>", body)
        # Without a session: the sign-in page.
        status, _, body = self.browser().get("/webdav")
        self.assertEqual(status, 200)
        self.assertNotIn('data-mode="https"', body)
        self.assertIn('id="password"', body)
        # The administrator's page is never cached.
        status, headers, body = b.get("/webdav")
        self.assertEqual((status, headers.get("cache-control"), headers.get("expires")),
                         (200, "no-cache, no-store, must-revalidate", "0"))

    def test_page_in_the_browser(self):
        self.run_script("webdav.mjs", admin="admin", adminPassword=ADMIN, data=DATA)
        # What the page sent is what the user operations stored.
        j = self.signed_in("admin", ADMIN).json("/get-webdav")
        rows = {u["username"]: u for u in j["user"]}
        alice = [(d["dir"], d["readOnly"], d["noDelete"]) for d in rows["alice"]["webdav"]]
        self.assertEqual(alice, [(os.path.join(DATA, "a"), True, False),
                                 (os.path.join(DATA, "b"), False, False),
                                 (os.path.join(DATA, "c"), False, True)])
        self.assertFalse(rows["bob"]["webdavSwitch"])
        self.assertFalse(rows["carol"]["webdavSwitch"])


if __name__ == "__main__":
    unittest.main()

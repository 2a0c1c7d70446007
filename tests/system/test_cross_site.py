"""Requests of another site against a signed-in administrator, and the Host rule of the
loopback sign-in, sent by curl with the headers a browser would send."""

import json
import os
import unittest

from browser import Browser, ServiceClass, account, digest

ADMIN = "Adm1n!pass"
LISTED = "https://listed.example"
NO_LOGIN = {"errCode": 1000, "errMsg": "no login"}


class CrossSiteCase(ServiceClass):
    settings = {"loAuthLogin": True}
    accounts = [account("admin", ADMIN, localFilePath="/")]

    @classmethod
    def prepare(cls):
        path = cls.home.file("conf", "service.json")
        with open(path, encoding="utf-8") as f:
            config = json.load(f)
        config["corsOrigins"] = [LISTED]
        cls.home.write_json(os.path.join("conf", "service.json"), config)

    def setUp(self):
        self.admin = self.browser()
        self.assertEqual(self.admin.sign_in("admin", ADMIN)["errCode"], 0)

    def browser(self, source="127.0.0.2"):
        b = Browser(self.base, source)
        self.addCleanup(b.close)
        return b

    def users(self):
        j = self.admin.json("/api/qv/v1/list-userInfo")
        return sorted(u["Username"] for u in j["user"])

    def add(self, b, name, *headers):
        args = ["-X", "POST"]
        for h in headers:
            args += ["-H", h]
        for k, v in (("username", name), ("password", digest("x")), ("isAdmin", "yes")):
            args += ["--data-urlencode", f"{k}={v}"]
        status, _, body = b.request("/api/qv/v1/add-userInfo", *args)
        self.assertEqual(status, 200, body)
        return json.loads(body)


class CrossSiteTest(CrossSiteCase):
    def test_cookie_of_a_signed_in_administrator(self):
        own = f"http://127.0.0.1:{self.port}"
        cases = [
            # (what, headers, changes)
            ("no Origin, Referer or Sec-Fetch-Site (curl, the tray)", [], True),
            ("own origin", [f"Origin: {own}"], True),
            ("own page as Referer", [f"Referer: {own}/setting/"], True),
            ("a listed CORS origin", [f"Origin: {LISTED}"], True),
            ("another site", ["Origin: http://evil.test"], False),
            ("another port of this host", ["Origin: http://127.0.0.1:1"], False),
            ("a sandboxed page", ["Origin: null"], False),
            ("another site as Referer", ["Referer: http://evil.test/x.html"], False),
            ("a cross-site fetch without either", ["Sec-Fetch-Site: cross-site"], False),
            ("Origin first: another site with an own Referer",
             ["Origin: http://evil.test", f"Referer: {own}/"], False),
        ]
        for i, (what, headers, changes) in enumerate(cases):
            with self.subTest(what):
                name = f"u{i}"
                answer = self.add(self.admin, name, *headers)
                if changes:
                    self.assertEqual(answer, {"errCode": 0, "errMsg": "success"})
                else:
                    self.assertEqual(answer, NO_LOGIN)
                self.assertEqual(name in self.users(), changes)
        # The refusal is not a sign-out: the same cookie still acts from the own pages.
        self.assertEqual(self.admin.json("/get-currentuser/api")["username"], "admin")

    def test_a_cross_site_link_to_a_get_that_changes_state(self):
        # Restart: answered as not signed in, and the service keeps running.
        status, _, body = self.admin.get("/restart-proccess", "-H", "Sec-Fetch-Site: cross-site",
                                         "-H", "Sec-Fetch-Mode: navigate")
        self.assertEqual((status, json.loads(body)), (200, NO_LOGIN))
        status, _, body = self.admin.get("/api/qv/v1/restart-proccess", "-H",
                                         "Referer: http://evil.test/")
        self.assertEqual((status, json.loads(body)), (200, NO_LOGIN))
        self.assertIsNone(self.home.proc.poll())
        # A page is a read: a link from elsewhere still opens it signed in.
        status, _, body = self.admin.get("/home", "-H", "Sec-Fetch-Site: cross-site")
        self.assertEqual(status, 200)
        self.assertNotIn('id="username"', body)

    def test_loopback_sign_in_needs_a_loopback_host(self):
        local = self.browser(source="127.0.0.1")
        cases = [
            # (Host, signed in as "nologin")
            (None, True),
            (f"127.0.0.1:{self.port}", True),
            (f"localhost:{self.port}", True),
            ("localhost", True),
            (f"[::1]:{self.port}", True),
            (f"evil.example:{self.port}", False),
            ("evil.example", False),
            (f"127.0.0.1.evil.example:{self.port}", False),
        ]
        for host, signed_in in cases:
            with self.subTest(host=host):
                args = ["-H", f"Host: {host}"] if host else []
                status, _, body = local.get("/api/qv/v1/get-currentUser", *args)
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body)["username"], "nologin" if signed_in else "")
        # DNS rebinding: Origin and Host agree on the rebound name, the peer is loopback.
        rebound = f"evil.example:{self.port}"
        answer = self.add(local, "rebound", f"Host: {rebound}", f"Origin: http://{rebound}")
        self.assertEqual(answer, NO_LOGIN)
        self.assertNotIn("rebound", self.users())
        answer = self.add(local, "byhost", f"Host: localhost:{self.port}",
                          f"Origin: http://localhost:{self.port}")
        self.assertEqual(answer, {"errCode": 0, "errMsg": "success"})

    def test_session_cookie_attributes(self):
        b = self.browser()
        status, headers, _ = b.post("/login", username="admin", password=digest(ADMIN))
        self.assertEqual(status, 200)
        cookie = headers["set-cookie"]
        self.assertTrue(cookie.startswith("mySession="), cookie)
        attributes = [a.strip().lower() for a in cookie.split(";")[1:]]
        self.assertIn("httponly", attributes)
        self.assertIn("samesite=lax", attributes)
        self.assertIn("path=/", attributes)


if __name__ == "__main__":
    unittest.main()

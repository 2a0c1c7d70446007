"""The WebDAV gate on the real service: accounts granted through the API, the rights of
their folders over curl, the "/qvdav" route and its switch, the recycle copy, and litmus
over the HTTP listener and the web route."""

import glob
import hashlib
import json
import os
import subprocess
import unittest

from qvfixture import free_port, wait_for_port
from settingscase import API, SettingsCase
from test_webdav_litmus import allowlist, run_litmus, GROUPS
from webstart import curl


def digest(text):
    return hashlib.md5(text.encode()).hexdigest()


class GateCase(SettingsCase):
    dav_port = free_port()

    @classmethod
    def setUpClass(cls):
        cls.admin = {"webdavSwitch": True, "recycleFlag": True}
        cls.sections = {"dav": {"index": 1, "port": free_port(), "flag": False,
                                "protocol": "https", "port2": cls.dav_port, "flag2": True,
                                "protocol2": "http", "webProtocol": False}}
        super().setUpClass()
        wait_for_port(cls.dav_port, timeout=60, proc=cls.home.proc)
        cls.data = cls.home.file("data")
        for name in ("a", "b", "c", "ab", "solo"):
            os.makedirs(os.path.join(cls.data, name), exist_ok=True)
        with open(os.path.join(cls.data, "b", "x"), "w") as f:
            f.write("bee")
        cls.add_user("alice", "alice-pw", [("a", "no", "no"), ("b", "yes", "no"),
                                           ("c", "no", "yes")])
        cls.add_user("solo", "solo-pw", [("solo", "no", "no")])

    @classmethod
    def add_user(cls, name, password, rows):
        status, body = curl(f"http://127.0.0.1:{cls.port}{API}/add-userInfo",
                            "--data-urlencode", f"username={name}",
                            "--data-urlencode", f"password={digest(password)}")
        assert status == 200 and json.loads(body)["errCode"] == 0, body
        attr = [{"dirContent": os.path.join(cls.data, d), "readOnlyStr": ro,
                 "noDeleteStr": nd} for d, ro, nd in rows]
        status, body = curl(f"http://127.0.0.1:{cls.port}/update-webdavUser",
                            "--data-urlencode", f"username={name}",
                            "--data-urlencode", f"dirAttr={json.dumps(attr)}")
        assert status == 200 and json.loads(body)["errCode"] == 0, body

    def dav(self, method, path, user="alice:alice-pw", body=None, headers=(), base=None):
        args = ["-X", method]
        if user:
            args += ["-u", user]
        if body is not None:
            args += ["--data-binary", body]
        for h in headers:
            args += ["-H", h]
        base = base or f"http://127.0.0.1:{self.dav_port}"
        return curl(base + path, *args)


class RightsTest(GateCase):
    def test_rights_table(self):
        dest = f"Destination: http://127.0.0.1:{self.dav_port}"
        cases = [
            ("PUT", "/a/x", (), 201, None),
            ("PUT", "/b/x", (), 400, "WebDAV is read only!"),
            ("PUT", "/x", (), 400, "WebDAV denied, not match!"),
            ("MKCOL", "/a", (), 400, "WebDAV denied, not match!"),
            ("MOVE", "/a/x", (dest + "/b/x",), 400, "WebDAV is read only!"),
            ("GET", "/ab/x", (), 400, "WebDAV denied, not match!"),
            ("GET", "/a/../b/x", (), 200, "bee"),
            ("PUT", "/c/y", (), 201, None),
            ("DELETE", "/c/y", (), 400, "WebDAV delete permission denied!"),
            ("PROPFIND", "/", ("Depth: 1",), 207, None),
        ]
        for method, path, headers, status, text in cases:
            with self.subTest(method=method, path=path):
                got, body = self.dav(method, path, body="data" if method == "PUT" else None,
                                     headers=headers)
                self.assertEqual(got, status, body)
                if text:
                    self.assertEqual(body.strip(), text)

    def test_sign_in(self):
        out = subprocess.run(["curl", "-s", "-D", "-", "-o", "/dev/null",
                              f"http://127.0.0.1:{self.dav_port}/a/"],
                             capture_output=True, text=True, timeout=30).stdout
        self.assertIn(" 401", out.splitlines()[0])
        self.assertIn('WWW-Authenticate: Basic realm="Restricted"', out)
        self.assertEqual(self.dav("GET", "/a/", user="alice:wrong"), (401, "password error!"))
        # The stored digest passes too: the web sign-in presents it.
        self.assertEqual(self.dav("PROPFIND", "/a/", user="alice:" + digest("alice-pw"),
                                  headers=("Depth: 0",))[0], 207)
        # An unknown name is answered like a wrong password: names cannot be probed.
        self.assertEqual(self.dav("GET", "/a/", user="nobody:x"), (401, "password error!"))
        # OPTIONS without credentials: the fixed answer, whatever the path.
        self.assertEqual(self.dav("OPTIONS", "/no/such/path", user=None)[0], 200)

    def test_welcome_page(self):
        status, body = self.dav("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("alice 验证成功", body)
        status, body = self.dav("GET", "/qvdav", base=f"http://127.0.0.1:{self.port}")
        self.assertEqual(status, 200)
        self.assertIn("alice 验证成功", body)

    def test_recycle_copy(self):
        self.assertEqual(self.dav("PUT", "/a/gone.txt", body="keep me")[0], 201)
        os.makedirs(os.path.join(self.data, "a", "tree", "sub"))
        with open(os.path.join(self.data, "a", "tree", "sub", "f"), "w") as f:
            f.write("inner")
        self.assertEqual(self.dav("DELETE", "/a/gone.txt")[0], 204)
        self.assertEqual(self.dav("DELETE", "/a/tree")[0], 204)
        recycle = os.path.join(self.home.file("tmpStorage"), "recycle")
        kept = glob.glob(os.path.join(recycle, "*", "**", "gone.txt"), recursive=True)
        self.assertEqual(len(kept), 1)
        with open(kept[0]) as f:
            self.assertEqual(f.read(), "keep me")
        inner = glob.glob(os.path.join(recycle, "*", "**", "tree", "sub", "f"), recursive=True)
        self.assertEqual(len(inner), 1)
        self.assertEqual(os.stat(recycle).st_mode & 0o777, 0o700)

    def test_qvdav_switch(self):
        base = f"http://127.0.0.1:{self.port}"
        self.assertEqual(self.dav("GET", "/qvdav/b/x", base=base), (200, "bee"))
        self.assertEqual(self.reply(API + "/stop-qvdav", {}), (0, "success"))
        try:
            self.assertEqual(self.dav("GET", "/qvdav/b/x", base=base),
                             (400, "webdav qvdav switch is close"))
        finally:
            self.assertEqual(self.reply(API + "/start-qvdav", {}), (0, "success"))
        self.assertEqual(self.dav("GET", "/qvdav/b/x", base=base), (200, "bee"))

    def test_accounts_follow_users(self):
        self.add_user("carol", "carol-pw", [("a", "no", "no")])
        self.assertEqual(self.dav("GET", "/", user="carol:carol-pw")[0], 200)
        self.assertEqual(self.reply("/stop-webdavUser", {"username": "carol"}), (0, "success"))
        self.assertEqual(self.dav("GET", "/", user="carol:carol-pw"), (401, "password error!"))


class LitmusOverService(GateCase):
    def check(self, url):
        cwd = self.home.file("litmus")
        os.makedirs(cwd, exist_ok=True)
        results, text = run_litmus(url, cwd, "solo", "solo-pw")
        for group in GROUPS.split():
            self.assertIn(f"<- summary for `{group}'", text)
        failed = {name for name, result in results.items() if result == "FAIL"}
        self.assertEqual(sorted(failed - allowlist().keys()), [], text)

    def test_http_listener(self):
        self.check(f"http://127.0.0.1:{self.dav_port}/")

    def test_web_route(self):
        self.check(f"http://127.0.0.1:{self.port}/qvdav/")


if __name__ == "__main__":
    unittest.main()

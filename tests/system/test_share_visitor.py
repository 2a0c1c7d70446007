"""Share-link visitors over curl: the password sign-in against the real service, and the
visitor check on a clock the test moves (share_test_host)."""

import base64
import json
import os
import shutil
import tempfile
import time
import unittest
import urllib.parse

from qvfixture import ProgramDir, free_port, install_program, wait_for, wait_for_port
from webhost import WebHost
from webstart import curl

NOW = int(time.time())
DAY = 86400


def link(no, path, password="", expire=0, update=NOW, stop=False, edit=0, name="anna"):
    return {"NO": no, "Name": name, "Path": path, "Password": password, "Size": 0,
            "ExpireTime": expire, "UpdateTime": update, "Edit": edit, "Count": 0,
            "IsDir": True, "TargetName": "", "StopStatus": stop, "AutoAdd": False,
            "Types": 0}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def session_values(set_cookie_headers):
    """The values of the mySession cookie set in a reply (signed, not encrypted)."""
    for line in set_cookie_headers.splitlines():
        if line.lower().startswith("set-cookie: mysession="):
            token = line.split("=", 1)[1].split(";", 1)[0].split(".", 1)[0]
            raw = base64.urlsafe_b64decode(token + "=" * (-len(token) % 4))
            return json.loads(raw)
    return None


PW_ID = "PwLink000000001"
THROTTLE_ID = "PwLink000000002"
OPEN_ID = "OpenLink0000001"
STOP_ID = "StopLink0000001"
OLD_ID = "OldLink00000001"


class ShareSignInCase(unittest.TestCase):
    """The real service with share links and a broken favourites file in its conf/."""

    @classmethod
    def setUpClass(cls):
        cls.home = ProgramDir()
        cls.port = free_port()
        cls.links = [link(PW_ID, "/srv/a", "right <pw>"), link(THROTTLE_ID, "/srv/b", "pw2"),
                     link(OPEN_ID, "/srv/c"), link(STOP_ID, "/srv/d", "x", stop=True),
                     link(OLD_ID, "/srv/e", "x", expire=1, update=NOW - 2 * DAY)]
        cls.link_text = compact(cls.links)
        with open(cls.home.file("conf", "shareLink.data"), "w", encoding="utf-8") as f:
            f.write(cls.link_text)
        cls.broken = '[{"Types":0,"Path":"/s","Name":"anna","Password-like":"hunter2"'
        with open(cls.home.file("conf", "collect.data"), "w", encoding="utf-8") as f:
            f.write(cls.broken)
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"),
                            {"admin": {"username": "admin", "webPort": cls.port}})
        cls.home.start()
        wait_for_port(cls.port, timeout=60, proc=cls.home.proc)
        wait_for(lambda: "load collect" in cls.logs(), what="the stores' load")
        cls.base = f"http://127.0.0.1:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()

    @classmethod
    def logs(cls):
        return cls.home.output() + cls.home.service_log()

    def auth(self, share_id, password, route="/auth-shareLink", source=None, headers=None):
        args = ["-X", "POST", "--data-urlencode", f"shareID={share_id}",
                "--data-urlencode", f"password={password}"]
        if headers is not None:
            args += ["-D", headers]
        status, body = curl(self.base + route, *args, source=source)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_answers_of_the_sign_in(self):
        cases = [
            ("", "x", "shareID is null"),
            (PW_ID, "", "password is null"),
            ("a" * 14, "x", "id error"),
            ("a" * 16, "x", "id error"),
            ("a" * 15, "x", "id unexist"),
            (STOP_ID, "x", "分享链接已关闭，请联系管理员"),
            (OLD_ID, "x", "分享链接已经到期，请联系管理员"),
            (OPEN_ID, "anything", "认证失败"),  # no password: nobody signs in
            (PW_ID, "right <pw", "认证失败"),
            (PW_ID, "right <pw>", "认证成功"),
        ]
        for route in ("/auth-shareLink", "/api/qv/v1/auth-shareLink"):
            for share_id, password, message in cases:
                with self.subTest(route=route, id=share_id, password=password):
                    answer = self.auth(share_id, password, route, source="127.0.0.5")
                    self.assertEqual(answer["errMsg"], message)
                    self.assertEqual(answer["errCode"], 0 if message == "认证成功" else 1)

    def test_the_session_holds_a_proof_not_the_password(self):
        headers = os.path.join(self.home.path, "headers.txt")
        answer = self.auth(PW_ID, "right <pw>", headers=headers, source="127.0.0.6")
        self.assertEqual(answer, {"errCode": 0, "errMsg": "认证成功"})
        with open(headers, encoding="utf-8") as f:
            values = session_values(f.read())
        self.assertIsNotNone(values)
        proof = values["v"][PW_ID]
        self.assertRegex(proof, r"^[0-9a-f]{64}$")
        self.assertNotIn("right", json.dumps(values))
        self.assertNotIn("right <pw>", self.logs())

    def test_repeated_wrong_passwords_slow_that_client_down(self):
        # Five wrong passwords are free; the sixth starts the waits.
        for _ in range(6):
            self.assertEqual(self.auth(THROTTLE_ID, "wrong", source="127.0.0.7")["errMsg"],
                             "认证失败")
        answer = self.auth(THROTTLE_ID, "pw2", source="127.0.0.7")
        self.assertEqual(answer["errCode"], 1)
        self.assertRegex(answer["errMsg"], r"^密码错误次数过多，请\d+秒后再试$")
        # Another client of the same link is not held up.
        self.assertEqual(self.auth(THROTTLE_ID, "pw2", source="127.0.0.8")["errMsg"], "认证成功")
        # The wait ends.
        time.sleep(1.2)
        self.assertEqual(self.auth(THROTTLE_ID, "pw2", source="127.0.0.7")["errMsg"], "认证成功")

    def test_the_stores_keep_their_files(self):
        # A start changes nothing in a good file.
        with open(self.home.file("conf", "shareLink.data"), encoding="utf-8") as f:
            self.assertEqual(f.read(), self.link_text)
        # A file that cannot be read is moved aside whole, and its content never logged.
        aside = [n for n in os.listdir(self.home.file("conf")) if n.startswith("collect.data.bad-")]
        self.assertEqual(len(aside), 1)
        with open(self.home.file("conf", aside[0]), encoding="utf-8") as f:
            self.assertEqual(f.read(), self.broken)
        self.assertFalse(os.path.exists(self.home.file("conf", "collect.data")))
        log = self.logs()
        self.assertIn(f"({len(self.broken.encode())} bytes", log)
        self.assertNotIn("hunter2", log)


class ShareVisitorCase(unittest.TestCase):
    """The visitor check on the test host's clock, with a tree to escape from."""

    START = 1_700_000_000

    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="qvhub-share-")
        t = cls.tree
        for d in ("home/share/sub", "home/secret", "home/sharex", "outside"):
            os.makedirs(os.path.join(t, d))
        with open(os.path.join(t, "home", "secret", "s.txt"), "w") as f:
            f.write("s")
        os.symlink("../secret", os.path.join(t, "home", "share", "out"))
        os.symlink("sub", os.path.join(t, "home", "share", "in"))
        os.symlink(os.path.join(t, "outside"), os.path.join(t, "home", "share", "far"))
        cls.host = WebHost.__new__(WebHost)
        cls.host.path, cls.host.exe = install_program(
            os.environ.get("QVHUB_SHARE_TEST_HOST", ""), "QVHUB_SHARE_TEST_HOST",
            "share_test_host", "qvhub-share-host-")
        cls.host.proc = None
        cls.host._out = None
        cls.host.args = []
        os.makedirs(cls.host.file("conf"))
        cls.root = f"{t}/home/share"
        links = [link("Expiring0000001", cls.root, expire=1, update=cls.START),
                 link("Password0000001", cls.root, password="s3cret"),
                 link("Password0000002", cls.root, password="s3cret"),
                 link("Writable0000001", cls.root + "/sub", edit=1),
                 link("OpenRoot0000001", cls.root)]
        cls.host.write("conf/shareLink.data", compact(links).encode())
        cls.host.start("--clock", str(cls.START + DAY), "--owner", "anna",
                       "--grant", f"{t}/home")
        cls.base = f"http://127.0.0.1:{cls.host.http}"

    @classmethod
    def tearDownClass(cls):
        cls.host.stop()
        shutil.rmtree(cls.host.path, ignore_errors=True)
        shutil.rmtree(cls.tree, ignore_errors=True)

    def visit(self, share_id, path="", writes=False, jar=None, raw=None):
        url = (f"{self.base}/test/visit?shareID={share_id}&writes={1 if writes else 0}"
               + (f"&path={urllib.parse.quote(path, safe='/')}" if raw is None else f"&path={raw}"))
        args = ["-b", jar, "-c", jar] if jar else []
        status, body = curl(url, *args)
        self.assertEqual(status, 200, body)
        return body

    def test_1_a_link_is_open_at_its_deadline_and_shut_one_second_later(self):
        self.assertEqual(json.loads(self.visit("Expiring0000001"))["errCode"], 0)
        status, body = curl(f"{self.base}/test/clock?advance=1")
        self.assertEqual(json.loads(body)["now"], self.START + DAY + 1)
        answer = json.loads(self.visit("Expiring0000001"))
        self.assertEqual(answer, {"errCode": 1, "errMsg": "分享链接已经到期，请联系管理员"})
        status, body = curl(f"{self.base}/auth-shareLink", "-X", "POST", "-d",
                            "shareID=Expiring0000001&password=x")
        self.assertEqual(json.loads(body)["errMsg"], "分享链接已经到期，请联系管理员")

    def test_a_password_signs_the_visitor_in_for_that_share(self):
        jar = os.path.join(self.host.path, "jar.txt")
        page = self.visit("Password0000001", jar=jar)
        self.assertIn('value="Password0000001"', page)  # the share login page
        status, body = curl(f"{self.base}/auth-shareLink", "-b", jar, "-c", jar, "-X", "POST",
                            "-d", "shareID=Password0000001&password=wrong")
        self.assertEqual(json.loads(body), {"errCode": 1, "errMsg": "认证失败"})
        self.assertIn('value="Password0000001"', self.visit("Password0000001", jar=jar))
        status, body = curl(f"{self.base}/auth-shareLink", "-b", jar, "-c", jar, "-X", "POST",
                            "-d", "shareID=Password0000001&password=s3cret")
        self.assertEqual(json.loads(body), {"errCode": 0, "errMsg": "认证成功"})
        answer = json.loads(self.visit("Password0000001", jar=jar))
        self.assertEqual(answer, {"errCode": 0, "errMsg": "success", "path": self.root})
        # Another visitor without the cookie still meets the login page, and the sign-in
        # holds for that share only, even where another share has the same password.
        self.assertIn('value="Password0000001"', self.visit("Password0000001"))
        other = os.path.join(self.host.path, "jar2.txt")
        status, body = curl(f"{self.base}/auth-shareLink", "-c", other, "-X", "POST",
                            "-d", "shareID=Password0000002&password=s3cret")
        self.assertEqual(json.loads(body)["errCode"], 0)
        self.assertIn('value="Password0000002"', self.visit("Password0000002", jar=jar))
        self.assertEqual(json.loads(self.visit("Password0000002", jar=other))["errCode"], 0)

    def test_a_visitor_never_leaves_the_shared_root(self):
        r = self.root
        t = self.tree
        cases = [
            # (path as sent, raw query text?, reached path or None)
            ("", None, r),
            (r + "/sub/new.txt", None, r + "/sub/new.txt"),
            (r + "/in/x", None, r + "/in/x"),
            (r + "/sub/..", None, r),
            (r + "/..", None, None),
            (r + "/../secret/s.txt", None, None),
            (None, r + "/%2e%2e/secret", None),          # decoded once by the engine
            # Decoded once, where the request arrived: what is left is a name in the root.
            (None, r + "/%252e%252e%252fsecret", r + "/%2e%2e%2fsecret"),
            (None, r + "/..%255c..%252fsecret", r + "/..%5c..%2fsecret"),
            (r + "\\..\\secret", None, None),
            (r + "/sub\\..\\..\\secret", None, None),
            (f"{t}/home/sharex", None, None),
            (r + "/out", None, None),
            (r + "/out/s.txt", None, None),
            (r + "/far", None, None),
            ("/etc/passwd", None, None),
            ("home/share", None, None),
        ]
        for path, raw, reached in cases:
            with self.subTest(path=path or raw):
                answer = json.loads(self.visit("OpenRoot0000001", path or "", raw=raw))
                if reached is None:
                    self.assertNotEqual(answer["errCode"], 0, answer)
                else:
                    self.assertEqual(answer.get("path"), reached, answer)
        # A write right does not widen the root.
        answer = json.loads(self.visit("Writable0000001", r + "/out", writes=True))
        self.assertNotEqual(answer["errCode"], 0, answer)
        answer = json.loads(self.visit("OpenRoot0000001", r + "/sub/f", writes=True))
        self.assertEqual(answer, {"errCode": 1, "errMsg": "权限不足，权限为只读"})


if __name__ == "__main__":
    unittest.main()

"""Favourites and the administrator's file-access routes over HTTP against the real
service: adding, pinning, listing and removing favourites; granting users directories and
the global file switch."""

import hashlib
import json
import os
import shutil
import tempfile
import unittest

from qvfixture import ProgramDir, free_port, wait_for, wait_for_port
from webstart import curl

PASSWORD = "Fav-Test-3"
OUTSIDE = "127.0.0.2"  # not this machine for the loopback sign-in


def digest(text):
    return hashlib.md5(text.encode()).hexdigest()


def write(path, text=""):
    with open(path, "w") as f:
        f.write(text)


class FavouritesCase(unittest.TestCase):
    """One service: admin (whole machine), alice with work/ granted, bob with docs/ granted,
    carol switched off."""

    @classmethod
    def setUpClass(cls):
        cls.tree = t = tempfile.mkdtemp(prefix="qvhub-fav-")
        for d in ("work/sub", "docs", "secret", "other"):
            os.makedirs(os.path.join(t, d))
        for f, text in (("work/a.txt", "hello"), ("work/b.jpg", "jpg"), ("work/gone.txt", "x"),
                        ("docs/d.txt", "d"), ("secret/s.txt", "s")):
            write(os.path.join(t, f), text)
        cls.home = ProgramDir()
        cls.port = free_port()

        def user(name, dirs, **extra):
            grants = [{"dir": f"{t}/{d}", "fileName": f"/{d}"} for d in dirs]
            root = "|".join(g["dir"] for g in grants)
            return dict({"username": name, "password": digest(PASSWORD), "status": True,
                         "roleStatus": "on", "localFileSwitch": True, "localDir": grants,
                         "localFilePath": root, "webdavPath": root}, **extra)

        admin = {"username": "admin", "password": digest(PASSWORD), "roleStatus": "on",
                 "localFileSwitch": True, "localDir": [{"dir": "/", "fileName": "/"}],
                 "localFilePath": "/", "webdavPath": "/"}
        users = [admin, user("alice", ["work"]), user("bob", ["docs"], webdavPath=""),
                 user("carol", ["docs"], roleStatus="off")]
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"), {
            "admin": {"username": "admin", "webPort": cls.port, "FileSwitch": True,
                      "loAuthLogin": True},
            "user": users})
        cls.home.start()
        wait_for_port(cls.port, timeout=60, proc=cls.home.proc)
        cls.base = f"http://127.0.0.1:{cls.port}"
        cls.jars = {}
        for name in ("admin", "alice", "bob"):
            jar = os.path.join(cls.home.path, f"cookies-{name}")
            status, body = curl(cls.base + "/login", "-c", jar, "-d", f"username={name}",
                                "-d", f"password={digest(PASSWORD)}", source=OUTSIDE)
            assert status == 200 and json.loads(body)["errCode"] == 0, body
            cls.jars[name] = jar

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()
        shutil.rmtree(cls.tree, ignore_errors=True)

    def raw(self, verb, route, user="alice", query="", **form):
        args = ["-X", verb]
        for key, value in form.items():
            args += ["--data-urlencode", f"{key}={value}"]
        if user:
            args += ["-b", self.jars[user]]
        status, body = curl(self.base + route + (f"?{query}" if query else ""), *args,
                            source=OUTSIDE)
        self.assertEqual(status, 200, body)
        return body

    def call(self, verb, route, user="alice", query="", **form):
        return json.loads(self.raw(verb, route, user, query, **form))

    def answer(self, reply):
        return reply["errCode"], reply["errMsg"]

    def p(self, rel):
        return f"{self.tree}/{rel}"

    def listing(self, user, types=""):
        reply = self.call("GET", "/api/qv/v1/get-collect", user, query=f"types={types}")
        self.assertEqual(reply["errCode"], 0, reply)
        return reply

    def in_log(self, text):
        wait_for(lambda: text in self.home.service_log(), 30, f"log line {text!r}")

    # --- favourites ------------------------------------------------------------------

    def test_favourites(self):
        add = "/api/qv/v1/add-collect"
        # Signed out.
        self.assertEqual(self.answer(self.call("POST", add, None, path=self.p("work/a.txt"))),
                         (1000, "未登录"))
        self.assertEqual(self.answer(self.call("GET", "/api/qv/v1/get-collect", None)),
                         (1000, "no login"))
        # An empty list is null with a count of 0.
        empty = self.listing("bob")
        self.assertIsNone(empty["data"])
        self.assertEqual(empty["count"], 0)

        # Adds: backslashes are read as "/" and the path is stored cleaned, so a second add
        # under another spelling is refused.
        self.assertEqual(self.answer(self.call("POST", add, path=self.p("work\\a.txt"))),
                         (0, "success"))
        for spelling in ("work/a.txt", "work/sub/../a.txt", "work//./a.txt"):
            self.assertEqual(self.answer(self.call("POST", add, path=self.p(spelling))),
                             (1004, "已经存在"), spelling)
        self.in_log(f"add collect file({self.p('work/a.txt')}) failed(已经存在)")
        # The form value was decoded once: an encoded "/" left in it is no separator.
        encoded = self.p("work").replace("/", "%2f") + "%2fb.jpg"
        self.assertEqual(self.answer(self.call("POST", "/add-collect", path=encoded)),
                         (1002, "操作失败，没有访问路径权限:" + encoded))
        self.assertEqual(self.answer(self.call("POST", "/add-collect", path=self.p("work/b.jpg"))),
                         (0, "success"))
        for rel in ("work/sub", "work/gone.txt"):
            self.assertEqual(self.call("POST", add, path=self.p(rel))["errCode"], 0, rel)
        # Outside the grants, and missing inside them.
        outside = self.p("secret/s.txt")
        self.assertEqual(self.answer(self.call("POST", add, path=outside)),
                         (1002, "操作失败，没有访问路径权限:" + outside))
        missing = self.p("work/none.txt")
        self.assertEqual(self.answer(self.call("POST", add, path=missing)),
                         (1, missing + "unexist"))
        # WebDAV favourites have no WebDAV server to look in here.
        self.assertEqual(self.call("POST", add, types="webdav", path="/x")["errCode"], 1)

        os.remove(self.p("work/gone.txt"))
        rows = {r["Path"]: r for r in self.listing("alice")["data"]}
        self.assertEqual(sorted(rows), sorted(self.p(r) for r in
                                              ("work/a.txt", "work/b.jpg", "work/sub",
                                               "work/gone.txt")))
        a = rows[self.p("work/a.txt")]
        self.assertEqual((a["FileName"], a["Name"], a["RealSize"], a["Size"], a["IsTxt"],
                          a["IsPic"], a["IsContain"], a["IsTop"], a["Types"]),
                         ("a.txt", "alice", 5, "5", True, False, True, False, 0))
        self.assertRegex(a["UpdateTime"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertTrue(rows[self.p("work/b.jpg")]["IsPic"])
        sub = rows[self.p("work/sub")]
        self.assertEqual((sub["IsDir"], sub["Size"], sub["FileName"], sub["IsTxt"]),
                         (True, "NA", "sub", False))
        gone = rows[self.p("work/gone.txt")]
        self.assertEqual((gone["Size"], gone["RealSize"]), ("DELETE", 1))

        # Pinning moves a favourite ahead; "1" unpins.
        top = "/update-collect"
        self.assertEqual(self.answer(self.call("POST", top, path=self.p("work/a.txt"),
                                               name="alice", top="on")), (0, "success"))
        data = self.listing("alice")["data"]
        self.assertEqual(data[0]["Path"], self.p("work/a.txt"))
        self.assertFalse(data[0]["IsTop"])
        self.call("POST", top, path=self.p("work/a.txt"), name="alice", top="1")
        self.assertNotEqual(self.listing("alice")["data"][0]["Path"], self.p("work/a.txt"))

        # bob may not touch alice's favourites; with his own name nothing matches.
        path = self.p("work/sub")
        self.assertEqual(self.answer(self.call("POST", "/delete-collect", "bob", path=path,
                                               name="alice")), (1007, "权限不足"))
        self.assertEqual(self.answer(self.call("POST", top, "bob", path=path, name="bob",
                                               top="on")), (1, f"bob not found {path}"))

        # The administrator sees everybody's, the own first, and removes alice's.
        self.assertEqual(self.call("POST", add, "admin", path=self.p("docs/d.txt"))["errCode"], 0)
        admin = self.listing("admin")
        self.assertTrue(admin["isAdmin"])
        self.assertEqual(admin["count"], 5)
        self.assertEqual(admin["data"][0]["Name"], "admin")
        self.assertEqual(self.answer(self.call("POST", "/api/qv/v1/delete-collect", "admin",
                                               path=path, name="alice")), (0, "success"))
        self.assertNotIn(path, [r["Path"] for r in self.listing("alice")["data"]])
        # bob's rights decide IsContain of nothing he owns: his own list stays empty.
        self.assertEqual(self.listing("bob")["count"], 0)
        # The page route with "/api" answers the same JSON.
        self.assertEqual(self.call("GET", "/get-collect/api")["count"], 3)
        page = self.raw("GET", "/get-collect/", query="path=x")
        self.assertIn(self.p("work/a.txt"), page)
        self.assertIn("<html", self.raw("GET", "/get-collect/", query="types=webdav"))
        self.assertIn("<html", self.raw("GET", "/get-collect/", None))  # the login page

    # --- file access and the switch ---------------------------------------------------

    def test_file_switch(self):
        for route, signed_out in (("/start-fileService", "未登录"),
                                  ("/api/qv/v1/stop-fileService", "未登录"),
                                  ("/api/qv/v1/start-localFile", "no login"),
                                  ("/stop-localFile", "no login")):
            self.assertEqual(self.answer(self.call("POST", route, None)), (1000, signed_out))
            self.assertEqual(self.answer(self.call("POST", route, "bob")),
                             (1010, "没有管理员权限"))
        try:
            self.assertEqual(self.answer(self.call("POST", "/stop-localFile", "admin")),
                             (0, "success"))
            self.in_log("stop local file success")
            self.assertFalse(self.call("GET", "/api/qv/v1/list-fileMgmtUser", "admin")
                             ["fileSwitch"])
            # Local favourites stop with the switch; WebDAV ones do not ask it.
            self.assertEqual(self.call("POST", "/add-collect", "bob",
                                       path=self.p("docs/d.txt"))["errCode"], 1001)
            self.assertEqual(self.call("GET", "/api/qv/v1/get-collect", "bob")["errCode"],
                             1001)
            self.assertEqual(self.call("POST", "/add-collect", "bob", types="webdav",
                                       path="/d.txt")["errCode"], 1)
            # Switching off twice is no change and still a success.
            self.assertEqual(self.call("POST", "/stop-fileService", "admin")["errCode"], 0)
        finally:
            self.assertEqual(self.answer(self.call("POST", "/start-fileService", "admin")),
                             (0, "success"))
        self.assertTrue(self.call("GET", "/api/qv/v1/list-fileMgmtUser", "admin")["fileSwitch"])

    def test_file_access(self):
        lst = "/api/qv/v1/list-fileMgmtUser"
        self.assertEqual(self.answer(self.call("GET", lst, None)), (1000, "未登录"))
        self.assertEqual(self.answer(self.call("GET", lst, "bob")), (1010, "没有管理员权限"))
        info = self.call("GET", lst, "admin", query="path=/q")
        self.assertEqual(len(info), 21)
        self.assertEqual((info["path"], info["isAdmin"], info["gDefaultLocalDir"],
                          info["status"], info["status2"]), ("/q", True, "/", False, False))
        users = {u["username"]: u for u in info["user"]}
        self.assertNotIn("carol", users)
        self.assertEqual(users["alice"]["usage"], "一致")
        self.assertEqual(users["bob"]["usage"], "不一致")
        self.assertEqual(users["alice"]["password"], "")

        upd = "/api/qv/v1/update-fileMgmtUser"
        good = json.dumps([{"dirContent": self.p("other"), "readOnlyStr": "yes",
                            "noDeleteStr": "no"}])
        for user, form, want in (
                (None, {"username": "bob", "dirAttr": good}, (1000, "no login")),
                ("bob", {"username": "bob", "dirAttr": good}, (1, "没有管理员权限")),
                ("admin", {"username": "", "dirAttr": good}, (1, "name is null")),
                ("admin", {"username": "bob", "dirAttr": ""}, (1, "dirAttr is null")),
                ("admin", {"username": "bob", "dirAttr": "{"}, (1, "parse json failed")),
                ("admin", {"username": "bob", "dirAttr": '{"a":1}'}, (1, "parse json failed")),
                ("admin", {"username": "nobody", "dirAttr": good},
                 (1, "not find webdav user nobody")),
                ("admin", {"username": "bob",
                           "dirAttr": json.dumps([{"dirContent": self.p("none")}])},
                 (1, self.p("none") + " 不是目录"))):
            with self.subTest(user=user, form=form):
                self.assertEqual(self.answer(self.call("POST", upd, user, **form)), want)
        self.in_log("update webdav user failed, permission denied")
        self.in_log(f"update webdav user(bob) failed, parse json({{) failed")

        self.assertEqual(self.answer(self.call("POST", "/update-fileMgmtUser", "admin",
                                               username="bob", dirAttr=good)), (0, "success"))
        self.in_log("update user(bob) local file success")
        bob = {u["username"]: u for u in self.call("GET", lst, "admin")["user"]}["bob"]
        self.assertEqual([(d["dir"], d["readOnly"], d["noDelete"]) for d in bob["localDir"]],
                         [(self.p("other"), True, False)])
        self.assertEqual(bob["usage"], "一致")
        # bob's old folder is out of reach now.
        self.assertEqual(self.call("POST", "/add-collect", "bob",
                                   path=self.p("docs/d.txt"))["errCode"], 1002)

        # Local files alone, then withdrawn.
        loc = "/update-localFileUser"
        self.assertIn("<html", self.raw("POST", loc, None, username="bob", dirAttr=good))
        self.assertEqual(self.answer(self.call("POST", loc, "bob", username="bob",
                                               dirAttr=good)), (1010, "没有管理员权限"))
        self.assertEqual(self.answer(self.call("POST", loc, "admin", username="",
                                               dirAttr=good)), (1, "localUserName is null"))
        docs = json.dumps([{"dirContent": self.p("docs"), "readOnlyStr": "", "noDeleteStr": ""}])
        self.assertEqual(self.answer(self.call("POST", loc, "admin", username="bob",
                                               dirAttr=docs)), (0, "success"))
        bob = {u["username"]: u for u in self.call("GET", lst, "admin")["user"]}["bob"]
        self.assertEqual(bob["usage"], "不一致")

        self.assertEqual(self.answer(self.call("POST", "/stop-localFileUser", "admin",
                                               username="")), (1, "localUserName is null"))
        self.assertEqual(self.answer(self.call("POST", "/stop-fileMgmtUser", "bob",
                                               username="alice")), (1010, "没有管理员权限"))
        self.assertEqual(self.answer(self.call("POST", "/stop-fileMgmtUser", "admin",
                                               username="")), (1, "name is null"))
        self.assertEqual(self.answer(self.call("POST", "/api/qv/v1/stop-fileMgmtUser", "admin",
                                               username="bob")), (0, "success"))
        self.in_log("stop user(bob) local file success")
        bob = {u["username"]: u for u in self.call("GET", lst, "admin")["user"]}["bob"]
        self.assertFalse(bob["localFileSwitch"])
        self.assertEqual(self.call("POST", "/add-collect", "bob",
                                   path=self.p("docs/d.txt"))["errCode"], 1001)

        # The two pages.
        self.assertIn("<html", self.raw("GET", "/file-mgmt", None))
        page = self.raw("GET", "/file-mgmt", "admin")
        self.assertIn("alice", page)
        self.assertNotIn("carol", page)
        self.assertIn("carol", self.raw("GET", "/localFile", "admin"))
        self.assertEqual(self.answer(self.call("GET", "/localFile", "bob")),
                         (1010, "没有管理员权限"))


if __name__ == "__main__":
    unittest.main()

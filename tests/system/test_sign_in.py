import json
import time
import unittest
import urllib.parse

from browser import ServiceClass, account, digest

PASSWORDS = {"admin": "Adm1n!pass", "alice": "al1ce-pw", "bob": "b0b-pw", "dora": "d0ra-pw"}
SECURE_ENTRY_TEXT = "已设置安全登录，请通过安全入口登录"


ACCOUNTS = [account("admin", PASSWORDS["admin"], IsAdmin=False, localFilePath="/"),
            account("alice", PASSWORDS["alice"]),
            account("bob", PASSWORDS["bob"], roleStatus="off"),
            account("dora", PASSWORDS["dora"]),
            account("eve", "")]


class SignInCase(ServiceClass):
    settings = {"maxFailedNum": 3, "maxLockTime": 2}
    accounts = ACCOUNTS


class SignInTest(SignInCase):
    def test_form_sign_in_sets_the_session_and_sign_out_ends_it(self):
        b = self.browser()
        answer = b.sign_in("alice", PASSWORDS["alice"])
        self.assertEqual(answer, {"errCode": 0, "errMsg": "success", "loginPage": "",
                                  "isAdmin": False})
        self.assertTrue(b.has_session_cookie())
        self.assertEqual(b.json("/api/qv/v1/get-currentUser"),
                         {"errCode": 0, "errMsg": "success", "username": "alice",
                          "loadCompo": "filemgmt,oldweb", "productName": "qvhub"})
        me = b.json("/get-currentuser/api")
        self.assertEqual({k: me[k] for k in ("errCode", "isAdmin", "isSuperAdmin", "username",
                                             "currentVersion", "newVersion", "dir")},
                         {"errCode": 0, "isAdmin": False, "isSuperAdmin": False,
                          "username": "alice", "currentVersion": "v4.0.3", "newVersion": "",
                          "dir": "/srv/alice"})
        self.assertTrue(me["autoUrl"].startswith("/?user=alice&token="), me)

        # Signed in, the form is not even looked at.
        self.assertEqual(b.sign_in("nobody", "x")["errCode"], 0)

        status, headers, _ = b.get("/logout")
        self.assertEqual((status, headers.get("location"), headers.get("cache-control")),
                         (302, "/", "no-store"))
        self.assertEqual(b.json("/api/qv/v1/get-currentUser")["loadCompo"], "nologin,oldweb")
        self.assertEqual(b.json("/get-currentuser/api"), {"errCode": 1000, "errMsg": "no login"})

        # The API pair.
        status, _, body = b.post("/api/qv/v1/login", username="alice",
                                 password=digest(PASSWORDS["alice"]))
        self.assertEqual(json.loads(body)["errCode"], 0)
        status, _, body = b.post("/api/qv/v1/logout")
        self.assertEqual(json.loads(body), {"errCode": 0, "errMsg": "success"})
        self.assertEqual(b.json("/api/qv/v1/get-currentUser")["username"], "")

    def test_who_is_signed_in_for_a_visitor_a_user_and_the_administrator(self):
        visitor = self.browser()
        self.assertEqual(visitor.json("/api/qv/v1/get-currentUser")["loadCompo"],
                         "nologin,oldweb")
        admin = self.browser()
        answer = admin.sign_in("admin", PASSWORDS["admin"])
        self.assertEqual((answer["errCode"], answer["isAdmin"]), (0, True))
        self.assertEqual(admin.json("/api/qv/v1/get-currentUser")["loadCompo"],
                         "filemgmt,admin,mount,oldweb")
        me = admin.json("/get-currentuser/api")
        self.assertEqual((me["isAdmin"], me["isSuperAdmin"], me["dir"]), (True, True, "/"))
        # The sign-in tells even a failed attempt whether the name is an administrator's.
        self.assertEqual(self.browser().sign_in("admin", "wrong")["isAdmin"], True)

    def test_refusals_name_their_reason(self):
        b = self.browser()
        cases = [("nobody", "x", "username(nobody) unexist"),
                 ("bob", PASSWORDS["bob"], "账号bob已停用"),
                 ("Alice", PASSWORDS["alice"], "username(Alice) unexist")]
        for name, password, message in cases:
            answer = b.sign_in(name, password)
            self.assertEqual((answer["errCode"], answer["errMsg"]), (1, message), name)
        self.assertEqual(b.json("/api/qv/v1/get-currentUser")["username"], "")

    def test_wrong_passwords_lock_the_account_for_a_doubling_time(self):
        b = self.browser()
        messages = [b.sign_in("dora", "wrong")["errMsg"] for _ in range(3)]
        self.assertEqual(messages, ["密码错误(还剩 2 次)", "密码错误(还剩 1 次)",
                                    "密码错误达到上限, 锁住用户2秒"])
        locked = b.sign_in("dora", PASSWORDS["dora"])
        self.assertEqual(locked["errCode"], 1)
        self.assertRegex(locked["errMsg"], r"^密码错误次数达到 3 次\([12]秒后解锁\)$")
        time.sleep(2.1)
        messages = [b.sign_in("dora", "wrong")["errMsg"] for _ in range(3)]
        self.assertEqual(messages[-1], "密码错误达到上限, 锁住用户4秒")
        self.assertEqual(b.sign_in("dora", PASSWORDS["dora"])["errCode"], 1)
        time.sleep(4.1)
        self.assertEqual(b.sign_in("dora", PASSWORDS["dora"])["errCode"], 0)
        self.assertEqual(b.json("/api/qv/v1/get-currentUser")["username"], "dora")
        # Every counter was reset: the count starts again from the top.
        b.get("/logout")
        self.assertEqual(b.sign_in("dora", "wrong")["errMsg"], "密码错误(还剩 2 次)")
        self.assertEqual(b.sign_in("dora", PASSWORDS["dora"])["errCode"], 0)

    def test_the_sign_in_link_signs_in_without_a_reply(self):
        me = self.browser()
        me.sign_in("alice", PASSWORDS["alice"])
        link = me.json("/get-currentuser/api")["autoUrl"]
        query = urllib.parse.urlparse(link).query
        self.assertNotIn(digest(PASSWORDS["alice"]), query)

        b = self.browser()
        status, _, body = b.post("/login?" + query, username="", password="")
        self.assertEqual((status, body), (200, ""))
        self.assertEqual(b.json("/api/qv/v1/get-currentUser")["username"], "alice")

        for bad in ("/login?user=alice&token=" + "0" * 32, "/login?user=eve&token=", "/login"):
            b = self.browser()
            status, _, body = b.post(bad, username="", password="")
            self.assertEqual((status, body), (200, ""), bad)
            self.assertEqual(b.json("/api/qv/v1/get-currentUser")["username"], "", bad)

        # No stored password, no link.
        eve = self.browser()
        self.assertEqual(eve.sign_in("eve", "")["errCode"], 1)

    def test_the_login_page_and_signing_out_by_visiting_it(self):
        b = self.browser()
        status, _, body = b.get("/login")
        self.assertEqual(status, 200)
        self.assertIn("<form", body)
        self.assertNotIn(SECURE_ENTRY_TEXT, body)
        b.sign_in("alice", PASSWORDS["alice"])
        status, headers, _ = b.get("/login")
        self.assertEqual((status, headers.get("location"), headers.get("cache-control")),
                         (302, "/", "no-store"))
        self.assertEqual(b.json("/api/qv/v1/get-currentUser")["username"], "")


class SecureEntryTest(SignInCase):
    settings = {"securePath": "abc", "loAuthLogin": True}

    def test_only_the_secure_path_shows_the_login_page(self):
        b = self.browser()
        for path in ("/login", "/home", "/setting/"):
            status, _, body = b.get(path)
            self.assertEqual(status, 200, path)
            self.assertIn(SECURE_ENTRY_TEXT, body, path)
        status, _, body = b.get("/abc")
        self.assertEqual(status, 200)
        self.assertIn("<form", body)
        self.assertNotIn(SECURE_ENTRY_TEXT, body)

        for entry in ("", "xyz", "ABC"):
            answer = b.sign_in("alice", PASSWORDS["alice"], securePath=entry)
            self.assertEqual(answer, {"errCode": 1001, "errMsg": SECURE_ENTRY_TEXT}, entry)
        status, _, body = b.post("/login?user=alice&token=x", username="", password="")
        self.assertEqual(json.loads(body)["errCode"], 1001)
        self.assertEqual(b.sign_in("alice", PASSWORDS["alice"], securePath="abc")["errCode"], 0)

    def test_this_machine_with_loopback_sign_in_stays_signed_in(self):
        local = self.browser(source="127.0.0.1")
        self.assertEqual(local.json("/api/qv/v1/get-currentUser")["username"], "nologin")
        for path in ("/logout", "/login", "/abc"):
            status, headers, _ = local.get(path)
            self.assertEqual((status, headers.get("location")), (302, "/"), path)
        self.assertEqual(local.json("/get-currentuser/api")["autoUrl"], "")
        self.assertEqual(local.json("/api/qv/v1/get-currentUser")["loadCompo"],
                         "filemgmt,admin,mount,oldweb")

    def test_no_public_ipv6_address_gives_no_links(self):
        # The echo services are a closed loopback port here.
        for _ in range(2):
            info = self.browser().json("/api/qv/v1/get-loginSysInfo")
            self.assertEqual((info["errCode"], info["ipv6HttpUrl"], info["ipv6HttpsUrl"]),
                             (0, "", ""))


if __name__ == "__main__":
    unittest.main()

import json
import sqlite3
import urllib.parse

from browser import ServiceClass, account, digest

PASSWORDS = {"admin": "Adm1n!pass", "boss": "b0ss-pw", "carol": "car0l-pw", "dave": "d4ve-pw",
             "erin": "er1n-pw"}
UNCHANGED = "f31c9d0e57b2a4866d0e19fb3c7a52d1"
NOT_ADMIN = {"errCode": 1010, "errMsg": "没有管理员权限"}
SUPER_DENIED = "update super admin permission denied"


def ok():
    return {"errCode": 0, "errMsg": "success"}


def fail(message):
    return {"errCode": 1, "errMsg": message}


class UsersCase(ServiceClass):
    settings = {"loAuthLogin": True}
    accounts = [account("admin", PASSWORDS["admin"], localFilePath="/"),
                account("boss", PASSWORDS["boss"], IsAdmin=True),
                account("carol", PASSWORDS["carol"]),
                account("dave", PASSWORDS["dave"], localFileSwitch=True),
                account("erin", PASSWORDS["erin"])]

    def call(self, b, method, path, **form):
        if method == "DELETE":
            query = urllib.parse.urlencode(form)
            status, _, body = b.request(f"{path}?{query}", "-X", "DELETE")
        else:
            status, _, body = b.post(path, **form)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def add(self, b, name, password="x-pw", **extra):
        return self.call(b, "POST", "/api/qv/v1/add-userInfo", username=name,
                         password=digest(password) if password else "", **extra)

    def update(self, b, name, **form):
        return self.call(b, "POST", "/api/qv/v1/update-userInfo", username=name, **form)

    def delete(self, b, name):
        return self.call(b, "DELETE", "/api/qv/v1/delete-userInfo", name=name)

    def enable(self, b, name):
        return self.call(b, "POST", "/api/qv/v1/enable-userInfo", username=name)

    def disable(self, b, name):
        return self.call(b, "POST", "/api/qv/v1/disable-userInfo", username=name)

    def listed(self, b):
        answer = b.json("/api/qv/v1/list-userInfo")
        self.assertEqual((answer["errCode"], answer["count"]), (0, len(answer["user"])))
        return answer["user"]

    def stored(self):
        with sqlite3.connect(self.home.file("conf", "qvhub-config.db")) as db:
            users = [json.loads(r[0]) for r in db.execute("SELECT data FROM UserInfo ORDER BY id")]
            basic = json.loads(db.execute("SELECT data FROM BasicData").fetchone()[0])
        return {u["username"]: u for u in users}, basic["username"]


class UserRightsTest(UsersCase):
    def test_without_sign_in_every_request_answers_no_login(self):
        b = self.browser()
        no_login = {"errCode": 1000, "errMsg": "no login"}
        for answer in (self.add(b, "x"), self.update(b, "carol"), self.delete(b, "carol"),
                       self.enable(b, "carol"), self.disable(b, "carol"),
                       b.json("/api/qv/v1/list-userInfo"), b.json("/user/api")):
            self.assertEqual(answer, no_login)

    def test_the_rights_of_each_caller(self):
        top = self.signed_in("admin", PASSWORDS["admin"])
        boss = self.signed_in("boss", PASSWORDS["boss"])
        carol = self.signed_in("carol", PASSWORDS["carol"])
        nologin = self.browser(source="127.0.0.1")

        # (caller, operation, target, answer)
        cases = [
            (carol, self.add, "newbie", NOT_ADMIN),
            (carol, self.delete, "erin", NOT_ADMIN),
            (carol, self.update, "erin", fail("没有管理员权限")),
            (carol, self.enable, "erin", fail("permission denied")),
            (carol, self.disable, "erin", fail("permission denied")),
            (boss, self.update, "admin", fail(SUPER_DENIED)),
            (boss, self.update, "nologin", fail(SUPER_DENIED)),
            (boss, self.delete, "admin", fail(SUPER_DENIED)),
            (boss, self.enable, "admin", fail(SUPER_DENIED)),
            (boss, self.disable, "admin", fail(SUPER_DENIED)),
            (top, self.enable, "admin", fail("unsupport super admin enable")),
            (nologin, self.disable, "admin", fail("unsupport super admin disable")),
            (top, self.delete, "admin", fail("禁止删除超级管理员")),
            (top, self.add, "nologin", fail("nologin is reserved username")),
            (boss, self.add, "carol", fail("user already exists")),
            (boss, self.add, "", fail("username is null")),
            (boss, lambda b, n: self.add(b, n, password=""), "x", fail("password is null")),
            (boss, self.update, "", fail("username is null")),
            (boss, self.update, "ghost", fail("没有找到用户")),
            (boss, self.delete, "", fail("name is null")),
            (boss, self.delete, "ghost", fail("没有找到用户")),
            (boss, self.delete, "dave", fail("删除失败, 请先停用用户(dave)的文件服务")),
            (boss, self.disable, "dave", fail("停用失败, 请先停用用户(dave)的文件服务")),
            (boss, self.enable, "", fail("username is null")),
            (boss, self.enable, "carol", ok()),  # active already: nothing written
        ]
        before = self.stored()
        for caller, operation, target, answer in cases:
            with self.subTest(target=target, answer=answer):
                self.assertEqual(operation(caller, target), answer)
        self.assertEqual(self.stored(), before)

        # Case matters: "Carol" is another account.
        self.assertEqual(self.add(boss, "Carol", nickname="C"), ok())
        self.assertEqual(self.delete(boss, "Carol"), ok())
        self.assertNotIn("Carol", self.stored()[0])

    def test_an_account_from_add_to_delete(self):
        boss = self.signed_in("boss", PASSWORDS["boss"])
        self.assertEqual(self.add(boss, "frank", "fr4nk-pw", nickname="F", email="f@example.org",
                                  telephone="1", remark="r"), ok())
        frank = self.stored()[0]["frank"]
        self.assertEqual((frank["IsAdmin"], frank["isSuperAdmin"], frank["nickname"],
                          frank["password"], len(frank["syncFileToken"])),
                         (False, False, "F", digest("fr4nk-pw"), 16))

        # The user edits its own record: the role stays, the unchanged digest keeps the
        # password, missing fields are cleared.
        me = self.signed_in("frank", "fr4nk-pw")
        self.assertEqual(self.update(me, "frank", password=UNCHANGED, isAdmin="yes",
                                     nickname="G"), ok())
        frank = self.stored()[0]["frank"]
        self.assertEqual((frank["IsAdmin"], frank["password"], frank["nickname"], frank["email"]),
                         (False, digest("fr4nk-pw"), "G", ""))
        # An administrator gives and takes the role; any other text replaces the password.
        self.assertEqual(self.update(boss, "frank", isAdmin="yes", nickname="G"), ok())
        self.assertTrue(self.stored()[0]["frank"]["IsAdmin"])
        self.assertEqual(self.update(boss, "frank", password="plain", nickname="G"), ok())
        frank = self.stored()[0]["frank"]
        self.assertEqual((frank["IsAdmin"], frank["password"]), (False, "plain"))

        # Disabled, the account's session reads as signed out and it cannot sign in.
        self.assertEqual(self.disable(boss, "frank"), ok())
        self.assertEqual(self.disable(boss, "frank"), ok())
        self.assertEqual(self.stored()[0]["frank"]["roleStatus"], "off")
        self.assertEqual(me.json("/api/qv/v1/list-userInfo")["errCode"], 1000)
        self.assertEqual(self.browser().sign_in("frank", "plain")["errCode"], 1)
        self.assertEqual(self.enable(boss, "frank"), ok())
        self.assertEqual(self.stored()[0]["frank"]["roleStatus"], "on")
        self.assertEqual(self.delete(boss, "frank"), ok())
        self.assertNotIn("frank", self.stored()[0])

    def test_the_list_each_caller_sees(self):
        def rows(b):
            return [(r["Username"], r["IsCurrent"]) for r in self.listed(b)]

        carol = self.signed_in("carol", PASSWORDS["carol"])
        self.assertEqual(rows(carol), [("carol", True)])
        row = self.listed(carol)[0]
        self.assertEqual(list(row), ["Username", "Role", "Nickname", "Email", "Telephone",
                                     "CreateTime", "LoginTime", "Remark", "WebdavSwitch",
                                     "LocalFileSwitch", "IsCurrent", "IsSuperAdmin", "IsAdmin",
                                     "RoleStatus"])
        self.assertEqual((row["Role"], row["RoleStatus"]), ("普通用户", "激活"))

        boss = self.signed_in("boss", PASSWORDS["boss"])
        names = [n for n, _ in rows(boss)]
        self.assertEqual(names[0], "boss")
        self.assertNotIn("admin", names)
        self.assertEqual(self.listed(boss)[0]["Role"], "管理员")

        top = self.signed_in("admin", PASSWORDS["admin"])
        self.assertEqual(rows(top)[0], ("admin", True))
        self.assertEqual(self.listed(top)[0]["Role"], "超级管理员")

        nologin = self.browser(source="127.0.0.1")
        listed = rows(nologin)
        self.assertTrue(all(not current for _, current in listed))
        self.assertEqual([n for n, _ in listed][:5], ["admin", "boss", "carol", "dave", "erin"])
        self.assertEqual(nologin.json("/user/api")["loginUsername"], "nologin")


class SuperAdminTest(UsersCase):
    def super_update(self, b, name, password=""):
        return self.call(b, "POST", "/api/qv/v1/update-superUser", username=name,
                         password=password)

    def cfg(self):
        return json.loads(self.home.read("conf", "qvhub.cfg"))

    def test_who_may_change_the_super_administrator(self):
        carol = self.signed_in("carol", PASSWORDS["carol"])
        boss = self.signed_in("boss", PASSWORDS["boss"])
        top = self.signed_in("admin", PASSWORDS["admin"])
        self.assertEqual(self.super_update(self.browser(), "x"),
                         {"errCode": 1000, "errMsg": "no login"})
        self.assertEqual(self.super_update(carol, "x"), NOT_ADMIN)
        self.assertEqual(carol.json("/get-user"), NOT_ADMIN)
        self.assertEqual(boss.json("/get-user"), {"errCode": 0, "errMsg": "success",
                                                  "username": "admin"})
        before = self.stored()
        for caller, name, answer in [
                (boss, "x", fail(SUPER_DENIED)),
                (boss, "admin", fail(SUPER_DENIED)),
                (top, "", fail("username is null")),
                (top, "nologin", fail("nologin is reserved username")),
                (top, "carol", fail("user already exists")),
                (top, "admin", ok())]:
            with self.subTest(name=name):
                self.assertEqual(self.super_update(caller, name, digest("new-pw")
                                                   if caller is boss else UNCHANGED), answer)
        self.assertEqual(self.stored(), before)

    def test_rename_is_all_or_nothing_and_keeps_the_account(self):
        top = self.signed_in("admin", PASSWORDS["admin"])
        users, name = self.stored()
        index = users["admin"]["index"]

        # The general settings cannot be written: the rename is undone everywhere.
        db = sqlite3.connect(self.home.file("conf", "qvhub-config.db"))
        for event in ("INSERT", "UPDATE", "DELETE"):
            db.execute(f"CREATE TRIGGER refuse_{event} BEFORE {event} ON BasicData "
                       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
        db.commit()
        db.close()
        answer = self.super_update(top, "root", digest("r00t-pw"))
        self.assertEqual(answer["errCode"], 1, answer)
        self.assertIn("refused by the test", answer["errMsg"])
        self.assertEqual(self.stored(), (users, name))
        self.assertEqual([u["username"] for u in self.cfg()["user"]][:1], ["admin"])
        self.assertEqual(self.cfg()["admin"]["username"], "admin")
        self.assertEqual(top.json("/get-user")["username"], "admin")
        self.assertEqual(self.browser().sign_in("root", "r00t-pw")["errCode"], 1)
        with sqlite3.connect(self.home.file("conf", "qvhub-config.db")) as db:
            for event in ("INSERT", "UPDATE", "DELETE"):
                db.execute(f"DROP TRIGGER refuse_{event}")

        # Renamed with the unchanged digest: only the name changes.
        self.assertEqual(self.super_update(top, "root", UNCHANGED), ok())
        users, name = self.stored()
        self.assertEqual(name, "root")
        self.assertNotIn("admin", users)
        root = users["root"]
        self.assertEqual((root["index"], root["password"], root["isSuperAdmin"],
                          root["localFilePath"]),
                         (index, digest(PASSWORDS["admin"]), True, "/"))
        self.assertEqual(top.json("/api/qv/v1/list-userInfo")["errCode"], 1000)
        self.assertEqual(self.browser().sign_in("admin", PASSWORDS["admin"])["errCode"], 1)
        renamed = self.signed_in("root", PASSWORDS["admin"])
        self.assertEqual(renamed.json("/get-user")["username"], "root")

        # The same name with a new digest sets the password.
        self.assertEqual(self.super_update(renamed, "root", digest("r00t-pw")), ok())
        self.signed_in("root", "r00t-pw")

        # A reset beside the running service is refused and changes nothing.
        result = self.home.run("--reset")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("服务正在运行", result.stdout)
        self.assertEqual(self.stored()[0]["root"]["password"], digest("r00t-pw"))
        self.signed_in("root", "r00t-pw")

        # And back, with the first password.
        self.assertEqual(self.super_update(renamed, "admin", digest(PASSWORDS["admin"])), ok())
        self.assertEqual(self.stored()[1], "admin")
        self.signed_in("admin", PASSWORDS["admin"])

"""Changes an administrator makes that must take access away from a user who is signed
in at that moment: a grant made read-only or no-delete, a grant removed, the account
disabled (its file service first), the account deleted. Each is checked from the signed-in session, and nothing
is written by a refused request."""

import json
import os
import shutil
import tempfile
import urllib.parse

from browser import ServiceClass, account

ADMIN_PW = "Adm1n!pass"
ALICE_PW = "al1ce-pw"
# A create without a session is taken as a share visitor's without a link.
NO_SESSION = (1, "创建失败，没有登陆")


class RevocationCase(ServiceClass):
    tree = tempfile.mkdtemp(prefix="qvhub-revoke-")
    accounts = [account("admin", ADMIN_PW, localFilePath="/"),
                account("alice", ALICE_PW, localFileSwitch=True, fileMgmtSwitch=True,
                        localDir=[{"dir": f"{tree}/work", "fileName": "/work"}],
                        localFilePath=f"{tree}/work")]

    @classmethod
    def prepare(cls):
        for d in ("work", "other"):
            os.makedirs(os.path.join(cls.tree, d), exist_ok=True)
        with open(os.path.join(cls.tree, "work", "keep.txt"), "w") as f:
            f.write("keep")

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.tree, ignore_errors=True)

    def answer(self, b, method, route, query="", **form):
        args = ["-X", method]
        for k, v in form.items():
            args += ["--data-urlencode", f"{k}={v}"]
        status, _, body = b.request(route + (f"?{query}" if query else ""), *args)
        self.assertEqual(status, 200, body)
        j = json.loads(body)
        return j["errCode"], j["errMsg"]

    def grant(self, admin, directory, read_only="no", no_delete="no"):
        attr = json.dumps([{"dirContent": directory, "readOnlyStr": read_only,
                            "noDeleteStr": no_delete}])
        self.assertEqual(self.answer(admin, "POST", "/update-fileMgmtUser", username="alice",
                                     dirAttr=attr), (0, "success"))

    def create(self, alice, name):
        work = f"{self.tree}/work"
        return self.answer(alice, "POST", "/create-folder", path=f"{work}/{name}",
                           currentPath=work)

    def delete(self, alice, name):
        return self.answer(alice, "DELETE", "/delete-object",
                           urllib.parse.urlencode({"path": f"{self.tree}/work/{name}"}))

    def test_grant_changes_reach_a_signed_in_user(self):
        work = f"{self.tree}/work"
        admin = self.signed_in("admin", ADMIN_PW)
        alice = self.signed_in("alice", ALICE_PW)
        self.assertEqual(self.create(alice, "a"), (0, "success"))

        self.grant(admin, work, read_only="yes")
        self.assertEqual(self.create(alice, "b"), (1005, "操作失败，权限为只读"))
        self.assertEqual(self.delete(alice, "a"), (1002, "操作失败，权限为只读"))
        self.assertFalse(os.path.exists(f"{work}/b"))
        self.assertTrue(os.path.isdir(f"{work}/a"))

        self.grant(admin, work, no_delete="yes")
        self.assertEqual(self.create(alice, "c"), (0, "success"))
        self.assertEqual(self.delete(alice, "a"), (1002, "操作失败，没有删除权限"))
        self.assertTrue(os.path.isdir(f"{work}/a"))

        self.grant(admin, f"{self.tree}/other")
        code, message = self.create(alice, "d")
        self.assertEqual(code, 1002, message)
        self.assertEqual(self.delete(alice, "keep.txt")[0], 1002)
        self.assertFalse(os.path.exists(f"{work}/d"))
        self.assertTrue(os.path.exists(f"{work}/keep.txt"))
        status, _, body = alice.request(
            "/download-file?" + urllib.parse.urlencode({"path": f"{work}/keep.txt"}))
        self.assertNotEqual(body, "keep")

    def test_a_disabled_or_deleted_account_loses_its_session(self):
        admin = self.signed_in("admin", ADMIN_PW)
        self.assertEqual(self.answer(admin, "POST", "/api/qv/v1/add-userInfo", username="gina",
                                     password="1b0f2fd3dd2b9f6e4fd2d2b9e4ab8ed1"), (0, "success"))
        self.assertEqual(self.answer(admin, "POST", "/update-fileMgmtUser", username="gina",
                                     dirAttr=json.dumps([{"dirContent": f"{self.tree}/other",
                                                          "readOnlyStr": "no",
                                                          "noDeleteStr": "no"}]))[0], 0)
        gina = self.browser()
        status, _, body = gina.post("/login", username="gina",
                                    password="1b0f2fd3dd2b9f6e4fd2d2b9e4ab8ed1")
        self.assertEqual(json.loads(body)["errCode"], 0, body)
        self.assertEqual(gina.json("/api/qv/v1/get-currentUser")["username"], "gina")

        other = f"{self.tree}/other"
        self.assertEqual(self.answer(gina, "POST", "/create-folder", path=f"{other}/g0",
                                     currentPath=other), (0, "success"))
        # The file service taken from the account first, as disabling asks.
        self.assertEqual(self.answer(admin, "POST", "/stop-fileMgmtUser", username="gina"),
                         (0, "success"))
        self.assertEqual(self.answer(gina, "POST", "/create-folder", path=f"{other}/g",
                                     currentPath=other), (1001, "未激活文件服务"))
        self.assertEqual(self.answer(admin, "POST", "/api/qv/v1/disable-userInfo",
                                     username="gina"), (0, "success"))
        self.assertEqual(gina.json("/api/qv/v1/get-currentUser")["username"], "")
        self.assertEqual(self.answer(gina, "POST", "/create-folder", path=f"{other}/g",
                                     currentPath=other), NO_SESSION)
        self.assertEqual(self.answer(admin, "POST", "/api/qv/v1/enable-userInfo",
                                     username="gina"), (0, "success"))
        self.assertEqual(gina.json("/api/qv/v1/get-currentUser")["username"], "gina")

        status, _, body = admin.request("/api/qv/v1/delete-userInfo?name=gina", "-X", "DELETE")
        self.assertEqual(json.loads(body)["errCode"], 0, body)
        self.assertEqual(gina.json("/api/qv/v1/get-currentUser")["username"], "")
        self.assertEqual(self.answer(gina, "POST", "/create-folder", path=f"{other}/g",
                                     currentPath=other), NO_SESSION)
        self.assertFalse(os.path.exists(f"{other}/g"))

"""Share links over curl against the real service: the owner's list and operations, the
public base address, and visitors browsing, opening and downloading, with a corpus of
hostile paths that must never leave the shared folder."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from qvfixture import ProgramDir, free_port, wait_for_port

PASSWORD = "Share-Test-7"
SECRET = b"TOP-SECRET-CONTENT"


def digest(text):
    return hashlib.md5(text.encode()).hexdigest()


def make_tree(root):
    files = {
        "home/share/a.txt": b"file a",
        "home/share/sub/b.txt": b"file b in sub",
        "home/single.txt": b"single shared file",
        "home/secret/s.txt": SECRET,
        "home/sharex/s.txt": SECRET,
        "outside/s.txt": SECRET,
    }
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    # Links inside the share that lead out of it.
    os.symlink(os.path.join(root, "home/secret"), os.path.join(root, "home/share/link_out"))
    os.symlink(os.path.join(root, "outside/s.txt"), os.path.join(root, "home/share/sub/f_out"))


class ShareLinksCase(unittest.TestCase):
    """One service: alice granted tree/home, bob granted nothing, admin over everything;
    no loopback sign-in, so every request without a cookie is a visitor."""

    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="qvhub-share-")
        make_tree(cls.tree)
        cls.home = ProgramDir()
        cls.port = free_port()
        home = f"{cls.tree}/home"
        alice = {"username": "alice", "password": digest(PASSWORD), "status": True,
                 "roleStatus": "on", "localFileSwitch": True,
                 "localDir": [{"dir": home, "fileName": "/home"}], "localFilePath": home}
        bob = {"username": "bob", "password": digest(PASSWORD), "status": True,
               "roleStatus": "on", "localFileSwitch": True, "localDir": [],
               "localFilePath": ""}
        admin = {"username": "admin", "password": digest(PASSWORD), "status": True,
                 "roleStatus": "on", "localFileSwitch": True,
                 "localDir": [{"dir": cls.tree, "fileName": "/tree"}], "localFilePath": cls.tree}
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"), {
            "admin": {"username": "admin", "webPort": cls.port, "webdavSwitch": False,
                      "loAuthLogin": False},
            "user": [admin, alice, bob]})
        try:
            cls.home.start()
            wait_for_port(cls.port, timeout=60, proc=cls.home.proc)
        except Exception:
            cls.tearDownClass()
            raise
        cls.base = f"http://127.0.0.1:{cls.port}"
        cls.jars = {}
        for user in ("alice", "bob", "admin"):
            jar = os.path.join(cls.home.path, f"{user}-cookies")
            status, _, body = cls.fetch("/login", "-c", jar, "-d", f"username={user}",
                                        "-d", f"password={digest(PASSWORD)}")
            assert status == 200 and json.loads(body)["errCode"] == 0, body
            cls.jars[user] = jar

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()
        shutil.rmtree(cls.tree, ignore_errors=True)

    @classmethod
    def fetch(cls, path, *args):
        """(status, headers with lower-case names, body bytes) of one curl request."""
        with tempfile.NamedTemporaryFile() as head:
            cmd = ["curl", "-s", "--path-as-is", "--max-time", "20", "-D", head.name,
                   "-o", "-", "--interface", "127.0.0.2"]
            out = subprocess.run(cmd + list(args) + [cls.base + path], capture_output=True,
                                 timeout=60)
            lines = head.read().decode("latin-1").splitlines()
        blocks = [i for i, line in enumerate(lines) if line.startswith("HTTP/")]
        status = int(lines[blocks[-1]].split()[1]) if blocks else 0
        headers = {}
        for line in lines[blocks[-1] + 1 if blocks else 0:]:
            name, sep, value = line.partition(":")
            if sep:
                headers[name.strip().lower()] = value.strip()
        return status, headers, out.stdout

    def as_user(self, user, path, *args):
        status, _, body = self.fetch(path, "-b", self.jars[user], *args)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def post(self, user, route, **form):
        args = []
        for key, value in form.items():
            args += ["--data-urlencode", f"{key}={value}"]
        if user is None:
            status, _, body = self.fetch(route, *args)
            self.assertEqual(status, 200, body)
            return json.loads(body)
        return self.as_user(user, route, *args)

    def listing(self, user, query=""):
        return self.as_user(user, f"/get-shareLink/api?{query}")

    def add(self, user, path, valid="0", edit="0", **extra):
        return self.post(user, "/add-shareLink", path=path, validTime=valid, edit=edit,
                         **extra)

    def visit(self, query, *args):
        return self.fetch(f"/share-fileManagement/api?{query}", *args)

    def count_of(self, share_id):
        for row in self.listing("admin")["data"] + self.listing("admin", "media=1")["data"]:
            if row["NO"] == share_id:
                return row["Count"]
        return None


class ManagementTest(ShareLinksCase):
    def test_sign_in_and_empty_list(self):
        self.assertEqual(json.loads(self.fetch("/get-shareLink/api")[2]),
                         {"errCode": 1000, "errMsg": "no login"})
        self.assertEqual(self.post(None, "/add-shareLink", path="/x"),
                         {"errCode": 1000, "errMsg": "未登录"})
        self.assertEqual(self.post(None, "/update-shareLinkUrl", shareLinkUrl=""),
                         {"errCode": 1000, "errMsg": "未登录"})
        j = self.listing("bob")
        self.assertEqual(list(j), ["isLogin", "isAdmin", "loginUsername", "shareLinkUrl",
                                   "isMobile", "data", "count", "errCode", "errMsg"])
        self.assertEqual((j["count"], j["isAdmin"], j["loginUsername"]), (1, False, "bob"))
        self.assertEqual(j["data"][0]["Path"], "自动分享文件")
        self.assertEqual(j["data"][0]["Size"], "0项")
        j = self.listing("bob", "media=1")
        self.assertEqual((j["data"], j["count"]), ([], 0))
        # The page form renders the page.
        status, _, body = self.fetch("/get-shareLink/", "-b", self.jars["bob"])
        self.assertEqual(status, 200)
        self.assertIn(b"share-list", body)

    def test_add_change_and_rights(self):
        folder = f"{self.tree}/home/share"
        for valid, edit, msg in [("3601", "0", "有效期不是数字(0-3600)"),
                                 ("-1", "0", "有效期不是数字(0-3600)"),
                                 ("", "0", "有效期不是数字(0-3600)"),
                                 ("1.5", "0", "有效期不是数字(0-3600)"),
                                 ("1", "11", "edit error"), ("1", "", "edit error")]:
            self.assertEqual(self.add("alice", folder, valid, edit),
                             {"errCode": 1, "errMsg": msg}, (valid, edit))
        missing = f"{self.tree}/home/nothing"
        self.assertEqual(self.add("alice", missing), {"errCode": 1, "errMsg": missing + " unexist"})
        self.assertEqual(self.add("bob", folder)["errCode"], 1002)  # not granted to bob

        made = self.add("alice", folder + "/sub", "3600", "10", password="pw")
        self.assertEqual((made["errCode"], made["errMsg"], made["fileName"]), (0, "success", "sub"))
        self.assertEqual(len(made["shareID"]), 15)
        self.assertEqual(made["password"], "pw")
        self.assertRegex(made["expireDate"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(made["shareLinkUrl"], f"http://127.0.0.1:{self.port}")
        again = self.add("alice", folder + "//sub\\", "1", "0")
        self.assertEqual((again["errCode"], again["errMsg"], again["shareID"]),
                         (1004, "已经存在", made["shareID"]))
        sid = made["shareID"]

        rows = [r for r in self.listing("alice")["data"] if r["NO"] == sid]
        self.assertEqual(len(rows), 1)
        row = rows[0]
        self.assertEqual((row["FileName"], row["UserName"], row["Size"], row["TargetName"],
                          row["IsDir"], row["Edit"], row["IsContain"], row["ValidTime"]),
                         ("sub", "alice", "NA", "任何人", True, True, True, 3600))

        # Rights: bob may not act for alice; alice's name with bob's right is not enough.
        self.assertEqual(self.post("bob", "/stop-shareLink", id=sid, name="alice"),
                         {"errCode": 1007, "errMsg": "权限不足"})
        self.assertEqual(self.post("bob", "/update-shareLink", id=sid, name="alice",
                                   validTime="1", edit="0"),
                         {"errCode": 1, "errMsg": "权限不足"})
        self.assertEqual(self.post("bob", "/update-shareLink", id=sid, name="bob",
                                   validTime="1", edit="0"),
                         {"errCode": 1, "errMsg": "权限不足"})
        self.assertNotEqual(self.post("bob", "/delete-shareLink", id=sid, name="bob")["errCode"], 0)
        self.assertEqual(self.post("alice", "/stop-shareLink", id="short", name="alice"),
                         {"errCode": 1, "errMsg": "id error"})

        # Update, stop, start: the visitor sees each state.
        self.assertEqual(self.post("alice", "/update-shareLink", id=sid, name="alice",
                                   validTime="0", edit="0", password="")["errCode"], 0)
        row = [r for r in self.listing("alice")["data"] if r["NO"] == sid][0]
        self.assertEqual((row["DeadTime"], row["Password"], row["Edit"]), ("长期", "", False))
        self.assertEqual(self.post("alice", "/stop-shareLink", id=sid, name="alice")["errCode"], 0)
        self.assertIn("分享链接已关闭".encode(), self.visit(f"shareID={sid}")[2])
        self.assertEqual(self.post("admin", "/start-shareLink", id=sid, name="alice")["errCode"], 0)
        self.assertEqual(json.loads(self.visit(f"shareID={sid}")[2])["count"], 2)

        # The administrator sees every link, own ones first.
        mine = self.add("admin", f"{self.tree}/outside")
        self.assertEqual(mine["errCode"], 0)
        admin_rows = self.listing("admin")["data"]
        ids = [r["NO"] for r in admin_rows]
        self.assertIn(sid, ids)
        self.assertLess(ids.index(mine["shareID"]), ids.index(sid))
        self.assertTrue(self.listing("admin")["isAdmin"])
        self.assertNotIn(mine["shareID"], [r["NO"] for r in self.listing("alice")["data"]])

        # Auto-added links stand behind the virtual row.
        auto = self.add("alice", f"{self.tree}/home/single.txt", autoAdd="1")
        self.assertEqual(auto["errCode"], 0)
        j = self.listing("alice")
        self.assertEqual(j["data"][0]["Size"], "1项")
        self.assertNotIn(auto["shareID"], [r["NO"] for r in j["data"]])
        self.assertEqual([r["NO"] for r in self.listing("alice", "media=1")["data"]],
                         [auto["shareID"]])

        # Delete; the visitor then meets the unknown-ID tip.
        for s, owner in ((sid, "alice"), (mine["shareID"], "admin"), (auto["shareID"], "alice")):
            self.assertEqual(self.post(owner, "/delete-shareLink", id=s, name=owner)["errCode"], 0)
        self.assertNotIn(sid, [r["NO"] for r in self.listing("admin")["data"]])
        self.assertIn(f"获取分享ID({sid})失败".encode(), self.visit(f"shareID={sid}")[2])

    def test_missing_file_row(self):
        path = f"{self.tree}/home/gone.txt"
        with open(path, "wb") as f:
            f.write(b"soon gone")
        made = self.add("alice", path)
        os.remove(path)
        row = [r for r in self.listing("alice")["data"] if r["NO"] == made["shareID"]][0]
        self.assertEqual((row["Size"], row["RealSize"], row["IsTxt"]), ("DELETE", -1, True))
        self.post("alice", "/delete-shareLink", id=made["shareID"], name="alice")

    def test_base_address(self):
        self.assertEqual(self.post("alice", "/update-shareLinkUrl", shareLinkUrl="https://x:1"),
                         {"errCode": 1010, "errMsg": "没有管理员权限"})
        self.assertEqual(self.post("admin", "/update-shareLinkUrl", shareLinkUrl="bad url")
                         ["errCode"], 1)
        self.assertEqual(self.post("admin", "/update-shareLinkUrl",
                                   shareLinkUrl="https://share.example:8443/p?q=1")["errCode"], 0)
        self.assertEqual(self.listing("bob")["shareLinkUrl"], "https://share.example:8443")
        self.assertEqual(self.post("admin", "/update-shareLinkUrl", shareLinkUrl="")["errCode"], 0)
        self.assertEqual(self.listing("bob")["shareLinkUrl"], f"http://127.0.0.1:{self.port}")
        j = self.as_user("bob", "/get-shareLink/api", "-H", "Referer: https://pc.example:9/x")
        self.assertEqual(j["shareLinkUrl"], "https://pc.example:9")


class VisitorTest(ShareLinksCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = f"{cls.tree}/home/share"
        made = json.loads(cls.fetch("/add-shareLink", "-b", cls.jars["alice"],
                                    "--data-urlencode", f"path={cls.root}",
                                    "-d", "validTime=0", "-d", "edit=0")[2])
        assert made["errCode"] == 0, made
        cls.sid = made["shareID"]
        made = json.loads(cls.fetch("/add-shareLink", "-b", cls.jars["alice"],
                                    "--data-urlencode", f"path={cls.tree}/home/single.txt",
                                    "-d", "validTime=0", "-d", "edit=0")[2])
        assert made["errCode"] == 0, made
        cls.fid = made["shareID"]

    def q(self, path):
        return urllib.parse.quote(path, safe="")

    def test_browse_open_and_download(self):
        status, _, body = self.visit(f"shareID={self.sid}&sort=7")
        j = json.loads(body)
        self.assertEqual(list(j), ["isLogin", "isEdit", "shareID", "count", "notTopDir", "file",
                                   "prepath", "currentPath", "sort", "sortType", "isMobile",
                                   "background"])
        self.assertEqual(sorted(r["Name"] for r in j["file"]), ["a.txt", "link_out", "sub"])
        self.assertEqual((j["currentPath"], j["prepath"], j["sort"]), (self.root + "/", [], "0"))

        j = json.loads(self.visit(f"shareID={self.sid}&path={self.q(self.root + '/sub')}")[2])
        self.assertEqual(j["currentPath"], self.root + "/sub/")
        self.assertEqual([p["Name"] for p in j["prepath"]], ["share", "sub"])

        # Opening is not counted; a whole download is, once; HEAD is not.
        a = self.q(self.root + "/a.txt")
        status, headers, body = self.visit(f"shareID={self.sid}&path={a}")
        self.assertEqual((status, body), (200, b"file a"))
        self.assertEqual(self.count_of(self.sid), 0)
        status, headers, body = self.visit(f"shareID={self.sid}&path={a}&action=download")
        self.assertEqual((status, body), (200, b"file a"))
        self.assertIn("attachment", headers["content-disposition"])
        self.assertEqual(self.count_of(self.sid), 1)
        self.visit(f"shareID={self.sid}&path={a}&action=download", "-I")
        self.assertEqual(self.count_of(self.sid), 1)
        # A file that vanished is not counted.
        status, headers, _ = self.visit(
            f"shareID={self.sid}&path={self.q(self.root + '/sub/f_out')}&action=download")
        self.assertEqual(self.count_of(self.sid), 1)

        # The page form.
        status, _, body = self.fetch(f"/share-fileManagement/?shareID={self.sid}")
        self.assertEqual(status, 200)
        self.assertIn(b"a.txt", body)

        # Tips.
        self.assertIn("分享ID不正确".encode(), self.fetch("/share-fileManagement/")[2])
        self.assertIn("获取分享ID".encode(), self.visit("shareID=nosuchlink00000")[2])
        self.assertIn("访问路径不存在".encode(),
                      self.visit(f"shareID={self.sid}&path={self.q(self.root + '/none')}")[2])

    def test_single_file(self):
        self.assertEqual(json.loads(self.fetch("/online-shareFile?id=short")[2]),
                         {"errCode": 1, "errMsg": "id error"})
        self.assertEqual(json.loads(self.fetch("/download-shareFile?id=nosuchlink00000")[2]),
                         {"errCode": 1, "errMsg": "id unexist"})
        status, _, body = self.fetch(f"/online-shareFile?id={self.fid}")
        self.assertEqual((status, body), (200, b"single shared file"))
        self.assertEqual(self.count_of(self.fid), 0)
        status, headers, body = self.fetch(f"/download-shareFile?id={self.fid}")
        self.assertEqual((status, body), (200, b"single shared file"))
        self.assertIn("attachment", headers["content-disposition"])
        self.assertEqual(self.count_of(self.fid), 1)
        self.assertEqual(json.loads(self.fetch(f"/download-shareFile?id={self.sid}")[2]),
                         {"errCode": 1, "errMsg": "not file:" + self.root})

    def test_hostile_paths(self):
        r, t = self.root, self.tree
        corpus = [
            f"{r}/..", f"{r}/../secret", f"{r}/../secret/s.txt", f"{r}/sub/../../secret/s.txt",
            f"{r}/%2e%2e/secret/s.txt", f"{r}%2f..%2fsecret%2fs.txt", f"{r}%2F..%2Fsecret",
            f"{r}\\..\\secret\\s.txt", f"{r}/sub\\..\\..\\secret", f"{r}/link_out",
            f"{r}/link_out/s.txt", f"{r}/sub/f_out", f"{t}/home/sharex/s.txt", f"{t}/home/sharex",
            f"{t}/home/secret/s.txt", f"{t}/outside/s.txt", "/etc/passwd", "/", "..", "secret",
            f"{r}/" + "a" * 5000, f"{r}/sub/\x00/../../secret/s.txt", f"{r}/\x00",
            f"{r}/%252e%252e/secret/s.txt", f"{r}/...", f"{r}/./../secret",
        ]
        before = self.count_of(self.sid)
        for path in corpus:
            for action in ("", "&action=download"):
                query = f"shareID={self.sid}&path={self.q(path)}{action}"
                status, _, body = self.visit(query)
                self.assertNotIn(SECRET, body, path)
                if status == 200 and body.startswith(b"{"):
                    j = json.loads(body)
                    if "currentPath" in j:
                        self.assertTrue(j["currentPath"].startswith(r + "/"), (path, j))
                        names = [row["Name"] for row in j["file"] or []]
                        self.assertNotIn("s.txt", names, path)
        self.assertEqual(self.count_of(self.sid), before)


if __name__ == "__main__":
    unittest.main()

"""The file-manager listing over HTTP against the real service."""

import hashlib
import json
import re
import os
import shutil
import tempfile
import unittest

from qvfixture import ProgramDir, free_port, wait_for, wait_for_port
from webstart import curl

PASSWORD = "Grant-Test-7"


def digest(text):
    return hashlib.md5(text.encode()).hexdigest()


def make_tree(root):
    """work/ (25 files, folders a/b and c), photos/ (read-only), docs/ (no delete),
    secret/ outside every grant, and a link from work/ out to secret/."""
    for d in ("work/a/b", "work/c", "photos", "docs", "secret", "empty"):
        os.makedirs(os.path.join(root, d))
    for i in range(25):
        with open(os.path.join(root, "work", f"f{i:02}.txt"), "w") as f:
            f.write("x" * (i + 1))
    for name in (".hidden", "pagefile.sys"):
        open(os.path.join(root, "work", name), "w").close()
    open(os.path.join(root, "secret", "s.txt"), "w").close()
    os.symlink("../secret", os.path.join(root, "work", "link-out"))



def page_data(html):
    """The page's data for its scripts: the JSON island."""
    m = re.search(r'<script type="application/json" id="page-data">(.*?)</script>', html, re.S)
    assert m, html[:500]
    return json.loads(m.group(1))

class FileListCase(unittest.TestCase):
    """One service for the class: loopback sign-in on, two accounts with grants."""

    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="qvhub-files-")
        make_tree(cls.tree)
        cls.home = ProgramDir()
        cls.port = free_port()
        t = cls.tree
        grants = [{"dir": f"{t}/work", "fileName": "/work"},
                  {"dir": f"{t}/photos", "fileName": "/photos", "readOnly": True},
                  {"dir": f"{t}/docs", "fileName": "/docs", "noDelete": True}]
        user = {"username": "alice", "password": digest(PASSWORD), "status": True,
                "roleStatus": "on", "localFileSwitch": True, "localDir": grants,
                "localFilePath": "|".join(g["dir"] for g in grants)}
        off = dict(user, username="bob", localFileSwitch=False)
        admin = {"username": "admin", "password": digest(PASSWORD), "roleStatus": "on",
                 "localFilePath": "/"}
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"), {
            "admin": {"username": "admin", "webPort": cls.port, "webdavSwitch": False,
                      "loAuthLogin": True},
            "user": [admin, user, off]})
        cls.home.start()
        wait_for_port(cls.port, timeout=60, proc=cls.home.proc)
        cls.base = f"http://127.0.0.1:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()
        shutil.rmtree(cls.tree, ignore_errors=True)

    def get(self, path, *args, source=None):
        status, body = curl(self.base + path, *args, source=source)
        self.assertEqual(status, 200, body)
        return body

    def api(self, path, *args, source=None):
        return json.loads(self.get(path, *args, source=source))


class LoopbackListingTest(FileListCase):
    """"nologin" from this machine: an administrator whose root is "/"."""

    def test_listing_keys_rows_and_filters(self):
        t = self.tree
        j = self.api(f"/file-management/api?path={t}/work")
        self.assertEqual(list(j), ["prevPath", "notTopDir", "isPermission", "count", "file",
                                   "errCode", "errMsg"])
        self.assertEqual((j["errCode"], j["errMsg"], j["isPermission"], j["notTopDir"]),
                         (0, "success", True, True))
        self.assertEqual(j["prevPath"], t)
        names = [r["Name"] for r in j["file"]]
        # Folders first, hidden names left out, names in byte order.
        self.assertEqual(names[:3], ["a", "c", "link-out"])
        self.assertEqual(names[3:], [f"f{i:02}.txt" for i in range(25)])
        self.assertEqual(j["count"], 28)
        row = j["file"][3]
        self.assertEqual(list(row), ["Path", "AbsPath", "Name", "ShortName", "PrevName", "IsDir",
                                     "IsPic", "IsWord", "IsExcel", "IsPpt", "IsPdf", "IsTxt",
                                     "IsRar", "IsVideo", "IsMusic", "IsOpen", "Size", "RealSize",
                                     "ModTime"])
        self.assertEqual((row["Path"], row["AbsPath"], row["Size"], row["RealSize"], row["IsTxt"]),
                         (f"{t}/work/f00.txt", "/f00.txt", "1", 1, True))
        self.assertEqual(j["file"][0]["Size"], "0B")

        # Paging asks for the first n x 20 rows, with entry counts on folders.
        for page, count in (("1", 20), ("2", 28), ("abc", 28), ("0", 28)):
            j = self.api(f"/file-management/api?path={t}/work&page={page}")
            self.assertEqual(j["count"], count, page)
        j = self.api(f"/file-management/api?path={t}/work&page=1")
        self.assertEqual([r["Size"] for r in j["file"][:2]], ["1项", "0项"])

        # Sorting, and its absence in get-fileList.
        # The object filter takes entries as read: the link to a folder is no folder there,
        # though its row, links followed, is one.
        j = self.api(f"/file-management/api?path={t}/work&sort=4&object=file")
        self.assertEqual([r["Name"] for r in j["file"][:3]], ["link-out", "f24.txt", "f23.txt"])
        j = self.api(f"/api/qv/v1/get-fileList?path={t}/work&sort=4&object=file")
        self.assertEqual([r["Name"] for r in j["file"][:2]], ["link-out", "f00.txt"])
        j = self.api(f"/file-management/api?path={t}/work&object=folder")
        self.assertEqual([r["Name"] for r in j["file"]], ["a", "c"])
        j = self.api(f"/file-management/api?path={t}/work/a&object=file&catalog=folder")
        self.assertEqual((j["count"], j["file"], j["errCode"]), (0, None, 0))

        # "\" reads as "/"; an encoded "/" is decoded once, where the query is read, and
        # what is left of a doubly encoded one is part of a name.
        j = self.api(f"/file-management/api?path={t}\\work\\a".replace("\\", "%5C"))
        self.assertEqual([r["Path"] for r in j["file"]], [f"{t}/work/a/b"])
        j = self.api(f"/file-management/api?path={t}/work%2Fa")
        self.assertEqual([r["Name"] for r in j["file"]], ["b"])
        j = self.api(f"/file-management/api?path={t}/work%252fa")
        self.assertEqual(j["errCode"], 1003, j)
        self.assertIn(f"{t}/work%2fa", j["errMsg"])

        j = self.api(f"/file-management/api?path={t}/empty")
        self.assertEqual((j["count"], j["file"], j["errCode"]), (0, None, 0))
        j = self.api(f"/file-management/api?path={t}/missing")
        self.assertEqual((j["errCode"], j["errMsg"]),
                         (1003, f"get files error:readdir path({t}/missing)err"))

    def test_folder_picker_and_page(self):
        t = self.tree
        j = self.api("/api/qv/v1/get-dirList")
        self.assertEqual(j["errCode"], 0)
        self.assertFalse(j["notTopDir"])
        self.assertIn("/tmp", [r["Path"] for r in j["file"]])
        self.assertTrue(all(r["IsDir"] for r in j["file"]))
        j = self.api(f"/api/qv/v1/get-dirList?path={t}/work&object=all")
        self.assertEqual([r["Name"] for r in j["file"]], ["a", "c"])

        page = self.get(f"/file-management/?path={t}/work/a/b&sort=3")
        self.assertIn("<html", page)
        crumbs = [c["Name"] for c in page_data(page)["prepath"]]
        self.assertTrue({"tmp", "work", "a", "b"} <= set(crumbs), crumbs)
        page = self.get(f"/file-management/?path={t}/work")
        self.assertIn("f24.txt", page)
        self.assertEqual(page_data(page)["count"], 28)

    def test_without_sign_in(self):
        # 127.0.0.2 is not this machine's own address for the loopback sign-in.
        j = self.api("/file-management/api", source="127.0.0.2")
        self.assertEqual(j, {"errCode": 1000, "errMsg": "no login"})
        j = self.api("/api/qv/v1/get-dirList", source="127.0.0.2")
        self.assertEqual(j, {"errCode": 1000, "errMsg": "no login"})
        page = self.get("/file-management/", source="127.0.0.2")
        self.assertIn('action="/login"', page)


class UserListingTest(FileListCase):
    """A user with three grants, signed in through the login form."""

    def setUp(self):
        self.jar = os.path.join(self.home.path, f"cookies-{self._testMethodName}")

    def sign_in(self, name):
        status, body = curl(self.base + "/login", "-c", self.jar, "-d", f"username={name}",
                            "-d", f"password={digest(PASSWORD)}", source="127.0.0.2")
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertEqual(reply["errCode"], 0, reply)

    def as_user(self, path):
        return self.api(path, "-b", self.jar, source="127.0.0.2")

    def test_roots_breadcrumb_and_refusals(self):
        t = self.tree
        self.sign_in("alice")
        j = self.as_user("/file-management/api")
        self.assertEqual((j["errCode"], j["isPermission"], j["notTopDir"]), (0, True, False))
        self.assertEqual([(r["Name"], r["Path"], r["AbsPath"], r["ModTime"]) for r in j["file"]],
                         [("work", f"{t}/work", "/work", "none"),
                          ("photos", f"{t}/photos", "/photos", "none"),
                          ("docs", f"{t}/docs", "/docs", "none")])
        self.assertEqual(j["file"][0]["Size"], "28项")

        j = self.as_user(f"/file-management/api?path={t}/work/a")
        self.assertEqual((j["isPermission"], j["prevPath"]), (True, f"{t}/work"))
        self.assertEqual([r["Name"] for r in j["file"]], ["b"])

        # Outside the grants, through a link out of them, or by "..": the roots instead.
        for path in (f"{t}/secret", f"{t}/work/link-out", f"{t}/work/../secret",
                     f"{t}/work%252f..%252fsecret", f"{t}/workx"):
            j = self.as_user(f"/file-management/api?path={path}")
            self.assertEqual((j["errCode"], j["isPermission"]), (0, False), path)
            self.assertEqual([r["Name"] for r in j["file"]], ["work", "photos", "docs"], path)
        text = f"get {t}/secret failed, path permissions denied!"
        wait_for(lambda: text in self.home.service_log(), 30, "the refusal in the log")

        page = self.api(f"/file-management/api?path={t}/work/a/b", "-b", self.jar,
                        source="127.0.0.2")
        self.assertEqual(page["prevPath"], f"{t}/work/a")
        status, html = curl(self.base + f"/file-management/?path={t}/work/a/b", "-b", self.jar,
                            source="127.0.0.2")
        self.assertEqual(status, 200)
        # The breadcrumb starts below the grant: work, a and b, never tmp.
        self.assertEqual([c["Name"] for c in page_data(html)["prepath"]], ["work", "a", "b"])
        # The menu's P2P slots hold their tokens: a user's page never hands them out.
        self.assertNotIn("P2PMappings", page_data(html))
        self.assertNotIn('"token"', html)

        j = self.as_user("/api/qv/v1/get-dirList")
        self.assertEqual(j, {"errCode": 1010, "errMsg": "没有管理员权限"})
        j = self.as_user(f"/file-management/api?glo=on&path={t}")
        self.assertEqual(j, {"errCode": 1010, "errMsg": "没有管理员权限"})

    def test_a_sign_in_link_opens_the_page(self):
        self.sign_in("alice")
        link = self.as_user("/get-currentuser/api")["autoUrl"]
        self.assertTrue(link.startswith("/?user=alice&token="), link)
        page = self.get(f"/file-management/{link[1:]}&path={self.tree}/work",
                        source="127.0.0.2")
        self.assertIn("f24.txt", page)
        page = self.get(f"/file-management/?user=alice&token=bad&path={self.tree}/work",
                        source="127.0.0.2")
        self.assertIn('action="/login"', page)
        self.assertNotIn("f24.txt", page)

    def test_a_user_whose_file_switch_is_off(self):
        self.sign_in("bob")
        j = self.as_user("/file-management/api")
        self.assertEqual(j, {"errCode": 1001, "errMsg": "未激活文件服务"})


if __name__ == "__main__":
    unittest.main()

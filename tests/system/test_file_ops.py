"""File operations, the recycle folder and the name search over HTTP against the real
service, as users with writable, read-only and no-delete grants."""

import hashlib
import json
import os
import shutil
import stat
import tempfile
import time
import unittest

from qvfixture import ProgramDir, free_port, wait_for, wait_for_port
from webstart import curl

PASSWORD = "Ops-Test-7"
OUTSIDE = "127.0.0.2"  # not this machine for the loopback sign-in
OPEN_ID, READ_ID, STOP_ID, OLD_ID, PW_ID = (f"{kind}Link{i:07}" for i, kind in
                                            enumerate(("Open", "Read", "Stop", "Olds", "Pass")))


def digest(text):
    return hashlib.md5(text.encode()).hexdigest()


def write(path, text=""):
    with open(path, "w") as f:
        f.write(text)


class FileOpsCase(unittest.TestCase):
    """One service: alice with work/ (writable), photos/ (read-only), docs/ (no delete);
    bob with the file service off; recycle on; a hit limit of 5; a small search bound."""

    @classmethod
    def setUpClass(cls):
        cls.tree = t = tempfile.mkdtemp(prefix="qvhub-ops-")
        for d in ("work/shared", "photos/album", "docs", "secret", "find/kw-dir/deep", "find/plain"):
            os.makedirs(os.path.join(t, d))
        for f in ("photos/p.jpg", "docs/d.txt", "secret/s.txt", "find/kw-dir/deep/kw1.txt",
                  "find/.kw-hidden", "find/$kw", "find/plain/a-kw", "find/plain/b-kw",
                  "find/plain/c-kw", "find/plain/d"):
            write(os.path.join(t, f), "x")
        cls.home = ProgramDir()
        config_path = cls.home.file("conf", "service.json")
        with open(config_path, encoding="utf-8") as f:
            config = json.load(f)
        config["fileSearch"] = {"maxEntries": 20000}
        cls.home.write_json(os.path.join("conf", "service.json"), config)
        cls.storage = cls.home.file("tmpStorage")
        os.makedirs(cls.storage, exist_ok=True)
        cls.port = free_port()
        grants = [{"dir": f"{t}/work", "fileName": "/work"},
                  {"dir": f"{t}/photos", "fileName": "/photos", "readOnly": True},
                  {"dir": f"{t}/docs", "fileName": "/docs", "noDelete": True},
                  {"dir": f"{t}/find", "fileName": "/find"}]
        alice = {"username": "alice", "password": digest(PASSWORD), "status": True,
                 "roleStatus": "on", "localFileSwitch": True, "localDir": grants,
                 "localFilePath": "|".join(g["dir"] for g in grants)}
        bob = dict(alice, username="bob", localFileSwitch=False)
        admin = {"username": "admin", "password": digest(PASSWORD), "roleStatus": "on",
                 "localFilePath": "/"}
        now = int(time.time())
        links = [{"NO": no, "Name": "alice", "Path": f"{t}/work/shared", "Password": pw,
                  "Size": 0, "ExpireTime": expire, "UpdateTime": now - 2 * 86400, "Edit": edit,
                  "Count": 0, "IsDir": True, "TargetName": "", "StopStatus": stop,
                  "AutoAdd": False, "Types": 0}
                 for no, pw, expire, edit, stop in ((OPEN_ID, "", 0, 1, False),
                                                    (READ_ID, "", 0, 0, False),
                                                    (STOP_ID, "", 0, 1, True),
                                                    (OLD_ID, "", 1, 1, False),
                                                    (PW_ID, "pw", 0, 1, False))]
        with open(cls.home.file("conf", "shareLink.data"), "w", encoding="utf-8") as f:
            json.dump(links, f, ensure_ascii=False, separators=(",", ":"))
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"), {
            "admin": {"username": "admin", "webPort": cls.port, "webdavSwitch": False,
                      "loAuthLogin": True, "recycleFlag": True, "maxSearchNum": 5,
                      "tmpStorage": cls.storage},
            "user": [admin, alice, bob]})
        cls.home.start()
        wait_for_port(cls.port, timeout=60, proc=cls.home.proc)
        cls.base = f"http://127.0.0.1:{cls.port}"
        cls.jars = {}
        for name in ("alice", "bob"):
            jar = os.path.join(cls.home.path, f"cookies-{name}")
            status, body = curl(cls.base + "/login", "-c", jar, "-d", f"username={name}",
                                "-d", f"password={digest(PASSWORD)}", source=OUTSIDE)
            assert status == 200 and json.loads(body)["errCode"] == 0, body
            cls.jars[name] = jar

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()
        shutil.rmtree(cls.tree, ignore_errors=True)

    def call(self, verb, route, user="alice", query="", **form):
        """One request as the user (None: not signed in, from outside; "nologin": from
        this machine); the JSON answer."""
        args = ["-X", verb]
        for key, value in form.items():
            args += ["--data-urlencode", f"{key}={value}"]
        source = OUTSIDE
        if user == "nologin":
            source = None
        elif user:
            args += ["-b", self.jars[user]]
        status, body = curl(self.base + route + (f"?{query}" if query else ""), *args,
                            source=source)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def answer(self, reply):
        return reply["errCode"], reply["errMsg"]

    def in_log(self, text):
        wait_for(lambda: text in self.home.service_log(), 30, f"log line {text!r}")

    def p(self, rel):
        return os.path.join(self.tree, rel)


class WritableGrantTest(FileOpsCase):
    def test_create_rename_move_copy_delete(self):
        w = self.p("work")
        for route, name in (("/create-folder", "folder"), ("/api/qv/v1/create-folder", "f2")):
            r = self.call("POST", route, path=f"{w}/{name}", currentPath=w)
            self.assertEqual(self.answer(r), (0, "success"))
        r = self.call("POST", "/create-folder", path=f"{w}/folder", currentPath=w)
        self.assertEqual(self.answer(r), (1, f"{w}/folder is exist"))
        self.in_log(f"create folder({w}/folder) success")
        self.in_log(f"create folder({w}/folder) failed({w}/folder is exist)")
        r = self.call("POST", "/api/qv/v1/create-file", path=f"{w}/c.txt", currentPath=w)
        self.assertEqual(self.answer(r), (0, "success"))
        # Without "currentPath" the path is read below the root string, several folders here.
        r = self.call("POST", "/create-file", path="/x.txt")
        self.assertEqual(r["errCode"], 1002)

        r = self.call("POST", "/rename-object", path=f"{w}/c.txt", rename="d.txt")
        self.assertEqual(self.answer(r), (0, "success"))
        r = self.call("POST", "/api/qv/v1/rename", path=f"{w}/d.txt", rename="../d.txt")
        self.assertEqual(self.answer(r), (1, "invalid name: ../d.txt"))
        r = self.call("POST", "/api/qv/v1/rename", path=f"{w}/d.txt", rename="folder")
        self.assertEqual(self.answer(r), (1, "file exist"))
        self.in_log(f"rename ({w}/d.txt->folder) failed(file exist)")

        # Copy beside itself (the relative form), twice; then into a folder by "direct".
        for want in ("d-副本.txt", "d-副本(2).txt"):
            r = self.call("POST", "/copy-object", path=w, name="d.txt", destPath="./")
            self.assertEqual(self.answer(r), (0, "success"))
            self.assertTrue(os.path.isfile(f"{w}/{want}"), want)
        self.in_log(f"copy ({w}->{w}) success")
        r = self.call("POST", "/api/qv/v1/copy", path=w, name="folder",
                      destPath=f"{w}/folder", method="direct")
        self.assertEqual(r["errCode"], 1)
        self.assertIn("into itself", r["errMsg"])

        r = self.call("POST", "/api/qv/v1/move", path=w, name="d.txt", destPath=f"{w}/folder",
                      method="direct")
        self.assertEqual(self.answer(r), (0, "success"))
        write(f"{w}/d.txt", "new")
        r = self.call("POST", "/move-object", path=w, name="d.txt", destPath="folder")
        self.assertEqual(self.answer(r), (1, f"{w}/folder/d.txt ,exist"))
        self.in_log(f"move ({w}->{w}/folder) failed({w}/folder/d.txt ,exist)")

        for route, form, msg in (("/move-object", {"name": "x"}, "currentPath is null"),
                                 ("/api/qv/v1/copy", {"path": w}, "file name is null"),
                                 ("/oper-object-exec", {"oper": "1"}, "path is null")):
            self.assertEqual(self.answer(self.call("POST", route, **form)), (1, msg))

        # Deleting twice in one hour keeps both copies in the recycle folder.
        for route in ("/delete-object", "/api/qv/v1/delete"):
            write(f"{w}/d.txt", route)
            r = self.call("DELETE", route, query=f"path={w}/d.txt")
            self.assertEqual(self.answer(r), (0, "success"))
        r = self.call("DELETE", "/delete-object", query=f"path={w}/folder")
        self.assertEqual(self.answer(r), (0, "success"))
        self.assertFalse(os.path.exists(f"{w}/folder"))
        kept = []
        for folder, _, files in os.walk(os.path.join(self.storage, "recycle")):
            for name in files:
                with open(os.path.join(folder, name)) as f:
                    kept.append(f.read())
        self.assertEqual(sorted(kept), ["", "/api/qv/v1/delete", "/delete-object"])
        r = self.call("DELETE", "/delete-object", query=f"path={w}/gone")
        self.assertEqual(self.answer(r), (1, "not exist"))
        self.in_log(f"delete {w}/gone failed(not exist)")

    def test_exec_modes(self):
        w = self.p("work")
        script = f"{w}/run.sh"
        marker = f"{w}/ran"
        write(script, f"#!/bin/sh\necho ran > '{marker}'\n")
        os.chmod(script, 0o644)
        r = self.call("POST", "/oper-object-exec", path=script, oper="1")
        self.assertEqual(self.answer(r), (0, "success"))
        self.assertEqual(stat.S_IMODE(os.stat(script).st_mode), 0o755)
        self.in_log(f"chmod {script} success")
        r = self.call("POST", "/oper-object-exec", path=script, oper="2")
        self.assertEqual(stat.S_IMODE(os.stat(script).st_mode), 0o644)
        r = self.call("POST", "/oper-object-exec", path=script, oper="12")
        self.assertEqual(self.answer(r), (1, "operator 12 error"))
        # Running a program runs it as the service's account: a plain user is refused,
        # and nothing runs.
        r = self.call("POST", "/oper-object-exec", path=script, oper="3")
        self.assertEqual(self.answer(r), (1010, "没有管理员权限"))
        self.in_log(f"chmod {script} failed(没有管理员权限)")
        self.assertEqual(stat.S_IMODE(os.stat(script).st_mode), 0o644)
        time.sleep(1)
        self.assertFalse(os.path.exists(marker))
        r = self.call("POST", "/oper-object-exec", "nologin", path=script, oper="3")
        self.assertEqual(self.answer(r), (0, "success"))
        wait_for(lambda: os.path.exists(marker), 30, "the program's mark")
        write(f"{w}/junk", "\x01\x02")
        r = self.call("POST", "/oper-object-exec", "nologin", path=f"{w}/junk", oper="3")
        self.assertEqual(r["errCode"], 1)
        self.assertTrue(r["errMsg"].startswith("run failed: "), r)


class RightsTest(FileOpsCase):
    def test_read_only_no_delete_and_outside(self):
        ph, docs, secret, w = self.p("photos"), self.p("docs"), self.p("secret"), self.p("work")
        ro = (1005, "操作失败，权限为只读")
        cases = [
            ("POST", "/create-folder", {"path": f"{ph}/n", "currentPath": ph}, "", ro),
            ("POST", "/api/qv/v1/create-file", {"path": f"{ph}/n", "currentPath": ph}, "", ro),
            ("POST", "/rename-object", {"path": f"{ph}/p.jpg", "rename": "q.jpg"}, "", ro),
            ("POST", "/move-object", {"path": ph, "name": "p.jpg", "destPath": w,
                                      "method": "direct"}, "", ro),
            ("POST", "/copy-object", {"path": w, "name": "c", "destPath": ph,
                                      "method": "direct"}, "", ro),
            # Delete and run answer 1002 for every refusal, with the gate's message.
            ("DELETE", "/delete-object", {}, f"path={ph}/p.jpg", (1002, ro[1])),
            ("POST", "/oper-object-exec", {"path": f"{ph}/p.jpg", "oper": "1"}, "",
             (1002, ro[1])),
            ("DELETE", "/api/qv/v1/delete", {}, f"path={docs}/d.txt",
             (1002, "操作失败，没有删除权限")),
            ("DELETE", "/delete-object", {}, f"path={secret}/s.txt",
             (1002, f"操作失败，没有访问路径权限:{secret}/s.txt")),
            ("POST", "/create-folder", {"path": f"{w}/../secret/n", "currentPath": w}, "",
             (1002, f"操作失败，没有访问路径权限:{w}/../secret/n")),
            ("POST", "/rename-object", {"path": f"{docs}/d.txt", "rename": "e.txt"}, "",
             (0, "success")),
        ]
        for method, route, form, query, want in cases:
            r = self.call(method, route, query=query, **form)
            self.assertEqual(self.answer(r), want, (route, form, query))
        self.assertTrue(os.path.exists(f"{ph}/p.jpg"))
        self.assertTrue(os.path.exists(f"{secret}/s.txt"))
        self.in_log(f"delete {docs}/d.txt failed, permission denied!")

    def test_switch_off_and_no_sign_in(self):
        w = self.p("work")
        off = (1001, "未激活文件服务")
        for method, route, form, query in (
                ("POST", "/create-folder", {"path": f"{w}/b", "currentPath": w}, ""),
                ("DELETE", "/delete-object", {}, f"path={w}/b"),
                ("POST", "/api/qv/v1/copy", {"path": w, "name": "b"}, "")):
            self.assertEqual(self.answer(self.call(method, route, "bob", query, **form)), off)
        self.in_log("delete  error, file switch is off")
        self.in_log("copy  error, file switch is off")
        for method, route, form, query in (
                ("DELETE", "/api/qv/v1/delete", {}, f"path={w}/b"),
                ("POST", "/rename-object", {"path": f"{w}/b", "rename": "c"}, ""),
                ("POST", "/api/qv/v1/move", {"path": w, "name": "b"}, ""),
                ("POST", "/oper-object-exec", {"path": f"{w}/b", "oper": "1"}, "")):
            r = self.call(method, route, None, query, **form)
            self.assertEqual(self.answer(r), (1000, "未登录"), route)
        r = self.call("POST", "/create-file", None, path=f"{w}/b", currentPath=w)
        self.assertEqual(self.answer(r), (1, "创建失败，没有登陆"))
        self.assertFalse(os.path.exists(f"{w}/b"))


    def test_share_visitors_create_inside_the_shared_folder(self):
        sh = self.p("work/shared")

        def create(route, share_id, path):
            return self.call("POST", route, None, f"id={share_id}", path=path)

        r = create("/create-folder", OPEN_ID, f"{sh}/new")
        self.assertEqual(self.answer(r), (0, "success"))
        self.assertTrue(os.path.isdir(f"{sh}/new"))
        self.in_log(f"create folder({sh}/new) success")
        r = create("/api/qv/v1/create-file", OPEN_ID, f"{sh}/new/n.txt")
        self.assertEqual(self.answer(r), (0, "success"))
        cases = [
            (OPEN_ID, f"{sh}/../escape", (1, "访问路径权限不足")),
            (OPEN_ID, f"{sh}%2f..%2f..%2fescape", (1, "访问路径权限不足")),
            (READ_ID, f"{sh}/ro", (1, "权限不足，权限为只读")),
            (STOP_ID, f"{sh}/s", (1, "分享链接已关闭，请联系管理员")),
            (OLD_ID, f"{sh}/o", (1, "分享链接已经到期，请联系管理员")),
            ("NoSuchLink00001", f"{sh}/u", (1, "id unexist")),
            ("short", f"{sh}/u", (1, "id error")),
        ]
        for share_id, path, want in cases:
            self.assertEqual(self.answer(create("/create-folder", share_id, path)), want,
                             (share_id, path))
        self.assertEqual(sorted(os.listdir(sh)), ["new"])
        self.assertFalse(os.path.exists(self.p("work/escape")))
        self.in_log(f"create folder error, share ID:{STOP_ID} stop")
        self.in_log(f"create folder error, share ID:{OLD_ID} expire")
        # A link with a password answers its login page until the visitor signs in.
        status, page = curl(self.base + f"/create-file?id={PW_ID}", "--data-urlencode",
                            f"path={sh}/p", source=OUTSIDE)
        self.assertEqual(status, 200)
        self.assertIn(PW_ID, page)
        self.assertFalse(os.path.exists(f"{sh}/p"))
        self.in_log(f"create file password error, share ID:{PW_ID}")


class SearchTest(FileOpsCase):
    KEYS = ["isLogin", "loginUsername", "isSearch", "isReadOnly", "count", "notTopDir",
            "keyword", "file", "prepath", "path", "searchComplete", "sort",
            "fileMangementFlag", "isMobile", "isAdmin", "errCode", "errMsg"]

    def find(self, query, user="alice"):
        return self.call("GET", "/api/qv/v1/find-files", user, query)

    def test_hits_limit_and_start_row(self):
        f = self.p("find")
        r = self.find(f"path={f}/kw-dir&keyword=kw")
        self.assertEqual(list(r), self.KEYS)
        self.assertEqual((r["errCode"], r["count"], r["searchComplete"], r["sort"]), (0, 2, True, "0"))
        self.assertEqual([x["Path"] for x in r["file"]], [f"{f}/kw-dir/", f"{f}/kw-dir/deep/kw1.txt"])
        self.assertEqual(r["file"][0]["PrevName"], f"{f}/kw-dir")
        self.assertEqual([c["Name"] for c in r["prepath"]], ["find", "kw-dir"])
        self.assertEqual(r["path"], f"{f}/kw-dir")

        # Seven names hold "kw" (hidden ones too): the limit of five answers five.
        r = self.find(f"path={f}/&keyword=kw")
        self.assertEqual((r["count"], r["searchComplete"], r["path"]), (5, False, f))
        self.assertEqual([x["Name"] for x in r["file"]],
                         ["$kw", ".kw-hidden", "kw-dir", "kw1.txt", "a-kw"])
        self.in_log(f"find (keyword:kw, path:{f}) success")

        r = self.find(f"path={f}&keyword=")
        self.assertEqual((r["count"], r["file"], r["searchComplete"]), (0, None, True))
        r = self.find(f"path={self.p('secret')}&keyword=s")
        self.assertEqual(r["errCode"], 1002)
        r = self.find("keyword=kw", user="bob")
        self.assertEqual(self.answer(r), (1001, "未激活文件服务"))
        r = self.find("keyword=kw", user=None)
        self.assertEqual(self.answer(r), (1000, "no login"))

        status, page = curl(self.base + f"/find-files/?path={f}&keyword=kw-",
                            "-b", self.jars["alice"], source=OUTSIDE)
        self.assertEqual(status, 200)
        self.assertIn("kw-dir", page)

    def test_search_from_the_machine_root_is_bounded(self):
        # The whole machine holds far more than the bound of 20,000 entries.
        r = self.find("path=/&keyword=qvhub-no-such-name", user="nologin")
        self.assertEqual((r["errCode"], r["searchComplete"], r["notTopDir"], r["path"]),
                         (0, False, False, "/"))
        r = self.find("path=/&keyword=proc", user="nologin")
        for row in r["file"] or []:
            self.assertFalse(row["Path"].startswith(("/proc/", "/sys/", "/dev/")), row["Path"])


if __name__ == "__main__":
    unittest.main()

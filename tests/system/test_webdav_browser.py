"""The WebDAV browser over curl: listing, search, transfers, entry operations and the text
editor of a signed-in user, and a WebDAV share's visitor, all through the service's own
loopback WebDAV client and its listener's gate."""

import json
import os
import shutil
import tempfile
import time

import urllib.parse

from browser import Browser, ServiceClass, account
from qvfixture import free_port, wait_for_port

DATA = tempfile.mkdtemp(prefix="qvhub-davbrowser-")
SHARE_ID = "DavsLink0000001"
PASSWORD = "alice-pw"


def grant(name, read_only=False, no_delete=False):
    path = os.path.join(DATA, name)
    os.makedirs(path, exist_ok=True)
    return {"dir": path, "fileName": "/" + name, "readOnly": read_only, "noDelete": no_delete,
            "usage": "NA"}


def write(rel, data=b""):
    path = os.path.join(DATA, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path


class WebdavBrowser(ServiceClass):
    http_port = free_port()
    accounts = [account("admin", "Adm1n!pass", localFilePath="/", webdavSwitch=True,
                        webdav=[grant("rw")]),
                account("alice", PASSWORD, webdavSwitch=True,
                        webdav=[grant("rw"), grant("ro", read_only=True),
                                grant("nd", no_delete=True)])]

    @classmethod
    def prepare(cls):
        for i in range(45):
            write(f"rw/page/f{i:02}.txt", b"x" * i)
        os.makedirs(os.path.join(DATA, "rw", "empty"), exist_ok=True)
        for name in ("$RECYCLE.BIN", ".git"):
            os.makedirs(os.path.join(DATA, "rw", "hid", name), exist_ok=True)
        write("rw/hid/pagefile.sys")
        write("rw/hid/Pagefile.sys")
        write("rw/hid/" + "n" * 26)
        write("rw/hid/" + "m" * 27)
        write("rw/hid/.git/match-hidden")
        for i in range(150):
            write(f"rw/many/match{i:03}")
        write("rw/many/deep/match-deep")
        write("rw/media/clip.bin", b"0123456789" * 100)
        write("rw/media/movie.MP4", b"\0" * 10)
        write("rw/media/page.html", b"<script>alert(1)</script>")
        write("ro/kept.txt", b"read me\n")
        write("nd/stay.txt", b"stay\n")
        write("rw/shared/inside.txt", b"inside\n")
        write("rw/secret.txt", b"secret\n")
        # A link out of the share, to a folder holding the same secret.
        write("rw/outside/secret.txt", b"secret\n")
        os.symlink(os.path.join(DATA, "rw", "outside"), os.path.join(DATA, "rw", "shared", "link-out"))
        os.symlink("..", os.path.join(DATA, "rw", "shared", "link-up"))
        links = [{"NO": SHARE_ID, "Name": "alice", "Path": "/rw/shared", "Password": "",
                  "Size": 0, "ExpireTime": 0, "UpdateTime": int(time.time()), "Edit": 0,
                  "Count": 0, "IsDir": True, "TargetName": "", "StopStatus": False,
                  "AutoAdd": False, "Types": 1}]
        with open(cls.home.file("conf", "shareLink.data"), "w", encoding="utf-8") as f:
            json.dump(links, f)
        path = cls.home.file("conf", "qvhub.cfg")
        with open(path) as f:
            cfg = json.load(f)
        cfg["dav"] = {"index": 1, "port": free_port(), "flag": False, "protocol": "https",
                      "port2": cls.http_port, "flag2": True, "protocol2": "http",
                      "webProtocol": False}
        with open(path, "w") as f:
            json.dump(cfg, f)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        wait_for_port(cls.http_port, timeout=60, proc=cls.home.proc)
        cls.alice = Browser(cls.base)
        assert cls.alice.sign_in("alice", PASSWORD)["errCode"] == 0

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "alice", None):
            cls.alice.close()
        super().tearDownClass()
        shutil.rmtree(DATA, ignore_errors=True)

    def listing(self, query, b=None):
        return (b or self.alice).json("/webdav-file/api?" + query)

    # --- listing -----------------------------------------------------------------------

    def test_listing_keys_names_sort_filters_and_pages(self):
        j = self.listing("path=/rw/hid")
        self.assertEqual((j["errCode"], j["webdavFile"], j["prevPath"], j["sortType"]),
                         (0, True, "/rw", "none"))
        rows = {r["Name"]: r for r in j["file"]}
        self.assertEqual(sorted(rows), sorted(["Pagefile.sys", "n" * 26, "m" * 27]))
        self.assertEqual(rows["n" * 26]["ShortName"], "n" * 26)
        self.assertEqual(rows["m" * 27]["ShortName"], "m" * 19 + "...")
        self.assertIsNone(j["prepath"])

        for page, first, more, nxt, count in (("3", "f40.txt", False, 4, 5),
                                              ("0", "f00.txt", True, 2, 20),
                                              ("-2", "f00.txt", True, 2, 20),
                                              ("abc", "f00.txt", True, 2, 20),
                                              ("9", None, False, 10, 0)):
            j = self.listing(f"path=/rw/page&sort=1&page={page}")
            names = [r["Name"] for r in j["file"] or []]
            self.assertEqual((len(names), names[0] if names else None, j["morePage"],
                              j["nextPage"], j["count"], j["totalPage"]),
                             (count, first, more, nxt, 45, 3), page)
        j = self.listing("path=/rw/page")
        self.assertEqual((len(j["file"]), j["morePage"]), (45, False))
        j = self.listing("path=/rw/page&sort=4&page=1")
        self.assertEqual((j["file"][0]["Name"], j["sortType"]), ("f44.txt", "size desc"))
        j = self.listing("path=/rw&object=folder")
        self.assertTrue(all(r["IsDir"] for r in j["file"]))
        self.assertEqual(self.listing("path=/rw&object=FILE&sort=12")["sort"], "0")
        j = self.listing("path=\\rw\\\\empty")
        self.assertEqual((j["path"], j["file"], j["count"], j["totalPage"], j["nextPage"]),
                         ("/rw/empty", None, 0, 1, 2))
        status, _, body = self.alice.get("/webdav-file/?path=/rw/page&page=3&sort=1")
        self.assertEqual(status, 200)
        self.assertIn("f40.txt", body)
        self.assertNotIn("f39.txt", body)

    def test_listing_refusals(self):
        self.assertEqual(self.listing("path=/", self.browser()), {"errCode": 1, "errMsg": "未登录"})
        # A folder the gate does not know: the error page with the client's error text.
        status, _, body = self.alice.get("/webdav-file/api?path=/elsewhere")
        self.assertEqual(status, 200)
        self.assertIn("ReadDir /elsewhere error: ReadDir /elsewhere: 400", body)

    def test_chosen_listener_stopped(self):
        admin = self.signed_in("admin", "Adm1n!pass")
        self.assertEqual(admin.json("/webdav-file/api?path=/")["errCode"], 0)
        self.assertEqual(admin.post("/update-webdav-web", protocol="https")[0], 200)
        try:
            self.assertEqual(admin.json("/webdav-file/api?path=/"),
                             {"errCode": 1,
                              "errMsg": "login webdav error: https webdav service is stop"})
        finally:
            admin.post("/update-webdav-web", protocol="http")

    # --- search ------------------------------------------------------------------------

    def test_search(self):
        def find(query):
            status, _, body = self.alice.get("/webdav-find-files/?" + query)
            self.assertEqual(status, 200)
            return body
        self.assertIn("超过100个对象，只显示前100个对象，请缩小搜索范围", find("path=/rw/many&keyword=match"))
        # Not from /rw: the share test's link-up makes a loop there that a search walks to the
        # path-length limit.
        self.assertIn("未搜索结果", find("path=/rw/page&keyword=qvhub-none"))
        body = find("path=/rw/hid&keyword=match")
        self.assertIn("未搜索结果", body)  # .git is not entered
        body = find("path=/rw/many/deep&keyword=deep")
        self.assertIn("搜索完成", body)
        self.assertIn("/rw/many/deep/match-deep", body)

    # --- transfers ---------------------------------------------------------------------

    def test_download_and_playback_ranges(self):
        status, headers, body = self.alice.get("/webdav-download-file/x?path=/rw/media/clip.bin")
        self.assertEqual((status, headers["content-type"], headers["content-transfer-encoding"],
                          headers["cache-control"]),
                         (200, "application/octet-stream", "binary", "no-cache"))
        self.assertEqual(headers["content-disposition"],
                         "attachment; filename=\"clip.bin\"; filename*=UTF-8''clip.bin")
        self.assertEqual(self.alice.json("/webdav-download-file/x?path=/rw/none.bin")["errCode"], 1)
        self.assertEqual(self.browser().json("/webdav-download-file/x?path=/rw/media/clip.bin"),
                         {"errCode": 1, "errMsg": "未登录"})
        for rng, status, content_range, length in (
                ("bytes=0-", 206, "bytes 0-999/1000", "1000"),
                ("bytes=100-5000", 206, "bytes 100-999/1000", "900"),
                ("bytes=-500", 206, "bytes 0-500/1000", "501"),
                ("items=0-10", 200, None, None),
                ("bytes=0-10,20-30", 206, "bytes 0-999/1000", "1000")):
            got, headers, body = self.alice.request(
                "/webdav-open-video-file/x?path=/rw/media/clip.bin", "-H", f"Range: {rng}")
            self.assertEqual((got, headers.get("content-range"), headers["accept-ranges"]),
                             (status, content_range, "bytes"), rng)
            if length:
                self.assertEqual(headers["content-length"], length, rng)
            self.assertIn("last-modified", headers)
        with open(os.path.join(DATA, "rw/media/clip.bin"), "rb") as f:
            data = f.read()
        _, _, body = self.alice.request("/webdav-open-video-file/x?path=/rw/media/clip.bin",
                                        "-H", "Range: bytes=105-199")
        self.assertEqual(body.encode(), data[105:200])

    def upload(self, route, filename, data=b"up\n", path="/rw/up", extra=()):
        fd, src = tempfile.mkstemp()
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        self.addCleanup(os.unlink, src)
        args = ["-F", f"path={path}", "-F", f"file=@{src};filename={filename}", *extra]
        return self.alice.request(route, *args)

    def test_uploads(self):
        status, _, body = self.upload("/webdav-upload-file", "/x/y.txt")
        self.assertEqual((status, body), (201, "upload success"))
        with open(os.path.join(DATA, "rw/up/y.txt"), "rb") as f:
            self.assertEqual(f.read(), b"up\n")
        status, _, body = self.upload("/webdav-upload-folder", "photos/2024/a.jpg", b"jpg",
                                      path="/rw/docs")
        self.assertEqual((status, body), (201, "upload success"))
        self.assertTrue(os.path.isfile(os.path.join(DATA, "rw/docs/photos/2024/a.jpg")))
        status, _, body = self.upload("/webdav-upload-file", "t.txt", extra=["-F", "time=soon"])
        self.assertEqual((status, body), (400, ""))
        self.assertFalse(os.path.exists(os.path.join(DATA, "rw/up/t.txt")))
        status, _, body = self.upload("/webdav-upload-folder", "p/q.txt", path="/ro")
        self.assertEqual(status, 400)
        self.assertIn("create dir err : ", body)
        status, _, body = self.alice.request("/webdav-upload-file", "-d", "path=/rw")
        self.assertEqual(status, 400)
        self.assertTrue(body.startswith("file err : "), body)

    # --- entry operations and text -----------------------------------------------------

    def op(self, verb, route, query="", **form):
        if verb == "DELETE":
            _, _, body = self.alice.request(route + "?" + query, "-X", "DELETE")
        else:
            args = ["-X", verb]
            for k, v in form.items():
                args += ["--data-urlencode", f"{k}={v}"]
            _, _, body = self.alice.request(route, *args)
        j = json.loads(body)
        return j["errCode"], j["errMsg"]

    def test_entry_operations(self):
        ok = (0, "success")
        self.assertEqual(self.op("DELETE", "/webdav-delete-object", "path=/rw/never-there"), ok)
        self.assertEqual(self.op("POST", "/webdav-create-folder", path="/rw/page"), ok)
        write("rw/ops/a.txt", b"A")
        write("rw/ops/b.txt", b"B")
        self.assertEqual(self.op("POST", "/webdav-rename-object", path="/rw/ops/a.txt",
                                 rename="/rw/ops/b.txt"), ok)
        with open(os.path.join(DATA, "rw/ops/b.txt"), "rb") as f:
            self.assertEqual(f.read(), b"A")
        self.assertEqual(self.op("POST", "/webdav-copy-object", path="/rw/ops/b.txt",
                                 destPath="/rw/ops/new/deeper/b.txt"), ok)
        self.assertTrue(os.path.isfile(os.path.join(DATA, "rw/ops/new/deeper/b.txt")))
        self.assertEqual(self.op("POST", "/webdav-create-file", path="/rw/ops/c.txt"), ok)
        self.assertEqual(self.op("POST", "/webdav-create-folder", path=""), (1, "path为空"))
        code, msg = self.op("POST", "/webdav-create-folder", path="/ro/newdir")
        self.assertEqual(code, 1)
        self.assertTrue(msg.startswith("create folder(/ro/newdir) failed("), msg)
        code, msg = self.op("DELETE", "/webdav-delete-object", "path=/nd/stay.txt")
        self.assertEqual(code, 1)
        self.assertTrue(msg.startswith("delete /nd/stay.txt failed("), msg)
        self.assertTrue(os.path.isfile(os.path.join(DATA, "nd/stay.txt")))

    def test_opening_files(self):
        status, headers, body = self.alice.get("/webdav-open-file/x?path=/rw/media/page.html")
        self.assertEqual((status, headers["x-content-type-options"]), (200, "nosniff"))
        self.assertTrue(headers["content-disposition"].startswith("attachment;"))
        status, _, body = self.alice.get("/webdav-open-file/x?path=/rw/media/movie.MP4")
        self.assertIn('src="/webdav-open-video-file?path=%2Frw%2Fmedia%2Fmovie.MP4"', body)

    def test_text_editor(self):
        write("rw/text/exact.txt", b"a" * 104857600)
        write("rw/text/over.txt", b"a" * 104857601)
        status, _, body = self.alice.request("/webdav-open-text/api?path=/rw/text/exact.txt",
                                             timeout=300)
        self.assertEqual(status, 200)
        j = json.loads(body)
        self.assertEqual((len(j["content"]), j["readOnly"]), (104857600, True))
        self.assertEqual(self.alice.json("/webdav-open-text/api?path=/rw/text/over.txt"),
                         {"errCode": 1, "errMsg": "文件大小大于100M"})
        write("rw/text/empty.txt")
        self.assertFalse(self.alice.json("/webdav-open-text/api?path=/rw/text/empty.txt")["readOnly"])
        write("rw/text/note.txt", b"old")
        self.assertEqual(self.op("POST", "/webdav-save-text", path="/rw/text/note.txt", content=""),
                         (1, "内容为空"))
        self.assertEqual(self.op("POST", "/webdav-save-text", path="/rw/text/note.txt",
                                 content="new"), (0, "success"))
        with open(os.path.join(DATA, "rw/text/note.txt"), "rb") as f:
            self.assertEqual(f.read(), b"new")
        # Larger than the general form limit, as the editor may send.
        big = "é\n" * (2 << 20)
        src = os.path.join(DATA, "big-form.txt")
        with open(src, "w", encoding="ascii") as f:
            f.write(urllib.parse.urlencode({"path": "/rw/text/note.txt", "content": big}))
        self.assertGreater(os.path.getsize(src), 10 << 20)
        status, _, body = self.alice.request("/webdav-save-text", "--data-binary", f"@{src}",
                                             timeout=120)
        self.assertEqual((status, body), (200, '{"errCode":0,"errMsg":"success"}'))
        with open(os.path.join(DATA, "rw/text/note.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), big)
        code, msg = self.op("POST", "/webdav-save-text", path="/rw/text/missing.txt", content="x")
        self.assertEqual(code, 1)
        self.assertTrue(msg.startswith("找不到文件/rw/text/missing.txt("), msg)

    def test_share_links_made_listed_and_visited(self):
        write("rw/made/inner.txt", b"made inside\n")

        def add(path):
            form = {"types": "webdav", "path": path, "validTime": "0", "edit": "0"}
            args = ["-X", "POST"]
            for k, v in form.items():
                args += ["--data-urlencode", f"{k}={v}"]
            status, _, body = self.alice.request("/api/qv/v1/add-shareLink", *args)
            self.assertEqual(status, 200, body)
            return json.loads(body)

        folder = add("/rw/made")
        self.assertEqual((folder["errCode"], folder["errMsg"], folder["fileName"]),
                         (0, "success", "made"), folder)
        file = add("/rw//media/./clip.bin")
        self.assertEqual((file["errCode"], file["errMsg"], file["fileName"]),
                         (0, "success", "clip.bin"), file)
        again = add("/rw/made")
        self.assertEqual((again["errCode"], again["shareID"]), (1004, folder["shareID"]))
        missing = add("/rw/none.txt")
        self.assertEqual((missing["errCode"], missing["errMsg"]), (1, "/rw/none.txt unexist"))
        # Listed with their real state, as the owner's WebDAV space has them.
        rows = {r["NO"]: r for r in
                self.alice.json("/api/qv/v1/get-shareLink?types=webdav")["data"]}
        self.assertEqual((rows[folder["shareID"]]["Size"], rows[folder["shareID"]]["IsDir"],
                          rows[folder["shareID"]]["Path"]), ("NA", True, "/rw/made"))
        self.assertEqual((rows[file["shareID"]]["RealSize"], rows[file["shareID"]]["Path"]),
                         (1000, "/rw/media/clip.bin"))
        # A visitor browses and downloads them; a download counts.
        v = self.browser()
        page = f"/share-fileManagement/api?shareID={folder['shareID']}"
        self.assertEqual([r["Name"] for r in v.json(page)["file"]], ["inner.txt"])
        status, headers, body = v.get(page.replace("/api", "/") +
                                      "&path=/rw/made/inner.txt&action=download")
        self.assertEqual((status, body), (200, "made inside\n"))
        status, _, body = v.get(f"/share-fileManagement/?shareID={file['shareID']}&action=download")
        self.assertEqual((status, body), (200, "0123456789" * 100))
        status, _, body = v.get(f"/share-fileManagement/?shareID={folder['shareID']}&action=download")
        self.assertEqual(status, 200)
        self.assertIn("made", body)
        rows = {r["NO"]: r for r in
                self.alice.json("/api/qv/v1/get-shareLink?types=webdav")["data"]}
        self.assertEqual((rows[folder["shareID"]]["Count"], rows[file["shareID"]]["Count"]), (1, 1))

    # --- share visitor -----------------------------------------------------------------

    def test_share_visitor_stays_inside(self):
        v = self.browser()
        j = v.json(f"/webdav-file/api?shareID={SHARE_ID}")
        self.assertEqual(j["errCode"], 0, j)
        self.assertIn("inside.txt", [r["Name"] for r in j["file"]])
        status, _, body = v.get(f"/webdav-download-file/x?shareID={SHARE_ID}&path=/rw/shared/inside.txt")
        self.assertEqual((status, body), (200, "inside\n"))
        for hostile in ("/rw/shared/../secret.txt", "/rw/shared/%2e%2e/secret.txt",
                        "/rw/shared%2f..%2fsecret.txt", "\\rw\\shared\\..\\secret.txt",
                        "/rw/shared/../../rw/secret.txt", "/rw/sharedx/../secret.txt",
                        "/rw/shared/link-out/secret.txt", "/rw/shared/link-up/secret.txt"):
            for q in (hostile, urllib.parse.quote(hostile, safe="/")):
                _, _, body = v.get(f"/webdav-download-file/x?shareID={SHARE_ID}&path=" + q)
                self.assertNotEqual(body, "secret\n", q)
                _, _, body = v.get(f"/webdav-file/api?shareID={SHARE_ID}&path=" + q)
                self.assertNotIn('"Name":"secret.txt"', body, q)
        self.assertEqual(v.json("/webdav-file/api?shareID=" + "DavsLink0000002")["errCode"], 1)
        # The share page of the link reads the owner's WebDAV space the same way.
        page = f"/share-fileManagement/api?shareID={SHARE_ID}"
        self.assertIn("inside.txt", [r["Name"] for r in v.json(page)["file"]])
        for action in ("", "&action=download"):
            status, headers, body = v.get(page + "&path=/rw/shared/inside.txt" + action)
            self.assertEqual((status, body), (200, "inside\n"), action)
        self.assertEqual(headers["content-disposition"].split(";")[0], "attachment")
        for hostile in ("/rw/shared/../secret.txt", "/rw/shared/%2e%2e/secret.txt",
                        "/rw/sharedx/../secret.txt", "/rw/shared/link-up/secret.txt"):
            _, _, body = v.get(page + "&path=" + hostile)
            self.assertNotEqual(body, "secret\n", hostile)


if __name__ == "__main__":
    import unittest
    unittest.main()

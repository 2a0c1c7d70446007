"""Names taken literally: files whose names look like escapes, query syntax or options go
through every file operation, the favourites, the share links and the share visitor, each
request encoded once as a browser sends it, and each lands under exactly its own name in
the folder it was meant for."""

import hashlib
import http.client
import json
import os
import shutil
import tempfile
import unittest
import urllib.parse

from qvfixture import ProgramDir, free_port, wait_for_port

PASSWORD = "Names-Test-3"
OUTSIDE = "127.0.0.2"  # not this machine for the loopback sign-in

NAMES = [
    "x%2fy.txt", "X%2Fy.txt", "%41.txt", "100%.bin", "%", "a+b.txt", "hash#1.txt",
    "a&b=c.txt", "two  spaces .txt", "ünï 漢字.txt", "-dash.txt", "..%2f..%2fout.txt",
    "%2e%2e", "s%2fslash",
]


def digest(text):
    return hashlib.md5(text.encode()).hexdigest()


class NamesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="qvhub-names-")
        cls.work = os.path.join(cls.tree, "work")
        os.makedirs(cls.work)
        os.makedirs(os.path.join(cls.tree, "secret"))
        cls.home = ProgramDir()
        cls.port = free_port()
        grants = [{"dir": cls.work, "fileName": "/work"}]
        alice = {"username": "alice", "password": digest(PASSWORD), "status": True,
                 "roleStatus": "on", "localFileSwitch": True, "localDir": grants,
                 "localFilePath": cls.work}
        admin = {"username": "admin", "password": digest(PASSWORD), "roleStatus": "on",
                 "localFilePath": "/"}
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"), {
            "admin": {"username": "admin", "webPort": cls.port, "webdavSwitch": False,
                      "recycleFlag": False, "tmpStorage": cls.home.file("tmpStorage")},
            "user": [admin, alice]})
        cls.home.start()
        try:
            wait_for_port(cls.port, timeout=60, proc=cls.home.proc)
            cls.cookie = ""
            status, headers, body = cls.send("POST", "/login", form={
                "username": "alice", "password": digest(PASSWORD)})
            assert status == 200 and json.loads(body)["errCode"] == 0, body
            cls.cookie = "; ".join(v.split(";")[0] for k, v in headers if k.lower() == "set-cookie")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()
        shutil.rmtree(cls.tree, ignore_errors=True)

    @classmethod
    def send(cls, method, route, query=None, form=None, body=None, content_type=None,
             signed=True):
        """One request from outside this machine; query and form values are encoded once."""
        conn = http.client.HTTPConnection("127.0.0.1", cls.port, timeout=20,
                                          source_address=(OUTSIDE, 0))
        url = route + ("?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote)
                       if query else "")
        headers = {}
        if signed and cls.cookie:
            headers["Cookie"] = cls.cookie
        if form is not None:
            body = urllib.parse.urlencode(form).encode()
            content_type = "application/x-www-form-urlencoded"
        if content_type:
            headers["Content-Type"] = content_type
        try:
            conn.request(method, url, body=body, headers=headers)
            r = conn.getresponse()
            return r.status, r.getheaders(), r.read()
        finally:
            conn.close()

    def api(self, method, route, **kw):
        status, _, body = self.send(method, route, **kw)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def ok(self, reply, what):
        self.assertEqual((reply["errCode"], reply["errMsg"]), (0, "success"), what)

    def upload(self, folder, name, data, share=None):
        boundary = "----qvhub-names"
        parts = [f"--{boundary}\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n"
                 f"{folder}\r\n".encode(),
                 f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                 f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                 .encode() + data + b"\r\n",
                 f"--{boundary}--\r\n".encode()]
        return self.send("POST", "/upload-file", query={"id": share} if share else None,
                         body=b"".join(parts), signed=share is None,
                         content_type=f"multipart/form-data; boundary={boundary}")

    def test_every_operation_keeps_the_name(self):
        w = f"{self.work}/all"
        os.makedirs(w)
        for d in ("up", "moved", "copied", "made"):
            self.ok(self.api("POST", "/create-folder", form={"path": f"{w}/{d}",
                                                          "currentPath": w}), d)
        for n in NAMES:
            with self.subTest(name=n):
                data = f"content of {n}".encode()
                # Create, rename, move and copy.
                self.ok(self.api("POST", "/create-file",
                                 form={"path": f"{w}/made/{n}", "currentPath": f"{w}/made"}),
                        "create")
                self.ok(self.api("POST", "/rename-object",
                                 form={"path": f"{w}/made/{n}", "rename": "r-" + n}), "rename")
                self.ok(self.api("POST", "/move-object",
                                 form={"path": f"{w}/made", "name": "r-" + n,
                                       "destPath": f"{w}/moved", "method": "direct"}), "move")
                self.ok(self.api("POST", "/copy-object",
                                 form={"path": f"{w}/moved", "name": "r-" + n,
                                       "destPath": f"{w}/copied", "method": "direct"}), "copy")
                # Upload, then download and open what came up.
                status, _, body = self.upload(f"{w}/up", n, data)
                self.assertEqual((status, body), (201, b"upload successful"))
                status, headers, body = self.send("GET", "/download-file/",
                                                  query={"path": f"{w}/up/{n}"})
                self.assertEqual((status, body), (200, data))
                disposition = dict((k.lower(), v) for k, v in headers)["content-disposition"]
                self.assertIn("filename*=UTF-8''" + urllib.parse.quote(n, safe="!#$&+-.^_`|~"),
                              disposition)
                status, _, body = self.send("GET", "/api/qv/v1/open-file/x",
                                            query={"path": f"{w}/up/{n}"})
                self.assertEqual((status, body), (200, data))
                # A favourite and a share link of it, and the link's visitor.
                self.ok(self.api("POST", "/add-collect", form={"path": f"{w}/up/{n}"}),
                        "favourite")
                link = self.api("POST", "/add-shareLink", form={
                    "path": f"{w}/up/{n}", "validTime": "0", "edit": "0"})
                self.assertEqual((link["errCode"], link["fileName"]), (0, n), link)
                status, _, body = self.send("GET", "/download-shareFile",
                                            query={"id": link["shareID"]}, signed=False)
                self.assertEqual((status, body), (200, data))

        # The folder share: its visitor lists, downloads and uploads the odd names.
        folder = self.api("POST", "/add-shareLink", form={"path": f"{w}/up", "validTime": "0",
                                                           "edit": "1"})
        self.assertEqual(folder["errCode"], 0, folder)
        share = folder["shareID"]
        listing = self.api("GET", "/share-fileManagement/api",
                           query={"shareID": share, "path": f"{w}/up"}, signed=False)
        self.assertEqual(sorted(r["Name"] for r in listing["file"]),
                         sorted(n for n in NAMES if not n.startswith(".")))  # dot names hidden
        for n in NAMES:
            with self.subTest(visitor=n):
                status, _, body = self.send("GET", "/share-fileManagement/", query={
                    "shareID": share, "path": f"{w}/up/{n}", "action": "download"},
                    signed=False)
                self.assertEqual((status, body), (200, f"content of {n}".encode()))
                status, _, body = self.upload(f"{w}/up", "v-" + n, b"visitor", share=share)
                self.assertEqual((status, body), (201, b"upload successful"))

        # Every name where it was meant to go, and nothing anywhere else.
        self.assertEqual(sorted(os.listdir(w)), ["copied", "made", "moved", "up"])
        self.assertEqual(os.listdir(f"{w}/made"), [])
        for d, prefix in (("moved", "r-"), ("copied", "r-")):
            self.assertEqual(sorted(os.listdir(f"{w}/{d}")), sorted(prefix + n for n in NAMES), d)
        self.assertEqual(sorted(os.listdir(f"{w}/up")),
                         sorted(NAMES + ["v-" + n for n in NAMES]))
        self.assertEqual(sorted(os.listdir(self.tree)), ["secret", "work"])
        self.assertEqual(os.listdir(os.path.join(self.tree, "secret")), [])
        collected = self.api("GET", "/api/qv/v1/get-collect")
        self.assertEqual(sorted(r["Path"] for r in collected["data"]),
                         sorted(f"{w}/up/{n}" for n in NAMES))

    def test_a_file_below_a_folder_named_like_an_escape(self):
        folder = f"{self.work}/s%2fdir"
        self.ok(self.api("POST", "/create-folder", form={"path": folder, "currentPath": self.work}),
                "folder")
        status, _, body = self.upload(folder, "100%.bin", b"percent")
        self.assertEqual((status, body), (201, b"upload successful"))
        status, _, body = self.send("GET", "/download-file/", query={"path": f"{folder}/100%.bin"})
        self.assertEqual((status, body), (200, b"percent"))
        # Two names that decoding twice would make one stay two.
        for name in ("c%2fd.txt", "c"):
            self.ok(self.api("POST", "/create-folder" if name == "c" else "/create-file",
                             form={"path": f"{folder}/{name}", "currentPath": folder}), name)
        self.ok(self.api("POST", "/create-file", form={"path": f"{folder}/c/d.txt",
                                                       "currentPath": f"{folder}/c"}), "c/d.txt")
        self.assertEqual(sorted(os.listdir(folder)), ["100%.bin", "c", "c%2fd.txt"])
        self.assertEqual(os.listdir(f"{folder}/c"), ["d.txt"])

    def test_a_backslash_is_read_as_a_separator(self):
        # The system's convention for paths and file names alike: "\" is "/".
        os.makedirs(f"{self.work}/back", exist_ok=True)
        self.ok(self.api("POST", "/create-file", form={"path": f"{self.work}/back\\slash.txt",
                                                       "currentPath": self.work}), "create")
        self.assertEqual(os.listdir(f"{self.work}/back"), ["slash.txt"])
        self.assertEqual(os.listdir(self.work).count("back\\slash.txt"), 0)


if __name__ == "__main__":
    unittest.main()

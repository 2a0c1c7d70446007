"""The file manager's pages and views in headless Chromium, clicked through as a user with
writable, read-only and no-delete grants; the office page against a stub editor script
served from loopback; what the clicks did is then checked on disk."""

import functools
import http.server
import json
import os
import shutil
import tempfile
import threading
import unittest
import zipfile

from browser import account
from browsertest import BrowserClass
from qvfixture import free_port, wait_for_port

ADMIN = "Adm1n!pass"
ALICE = "alice-pw"
DATA = tempfile.mkdtemp(prefix="qvhub-files-")
STUB = tempfile.mkdtemp(prefix="qvhub-office-")
OUT = tempfile.mkdtemp(prefix="qvhub-files-out-")
VIDEO = b"\x00\x00\x00\x18ftypmp42 visitor video"

# Names that break pages which insert them as markup, into scripts or raw into addresses.
HOSTILE = ["<img src=x onerror=window.__x=1>.txt", "a&b#c?d%2f+e.txt", "\"';.txt"]
TREE = {
    "rw/note.txt": b"first line\n",
    "rw/pic.png": bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                                "1f15c4890000000d49444154789c6360000002000001e221bc33000000"
                                "0049454e44ae426082"),
    "rw/clip.mp4": b"\x00\x00\x00\x18ftypmp42",
    "rw/doc.docx": b"docx bytes",
    "rw/tree/a.txt": b"alpha\n",
    "rw/tree/deep/b.bin": bytes(range(256)),
    "rw/tree/clip2.mp4": VIDEO,
    "outside/s.txt": b"not granted\n",
    "rw/</script>x": b"inside the angle folder\n",
    "ro/keep.txt": b"read only\n",
    "nd/keep.txt": b"no delete\n",
    "dav/page/.keep": b"",
}
for i, name in enumerate(HOSTILE):
    TREE["rw/" + name] = f"hostile {i}\n".encode()
for i in range(250):
    TREE[f"dav/many/f{i:03d}.txt"] = b"x"

# The editor script the office page loads: it records the configuration it is given.
STUB_SCRIPT = b"""window.DocsAPI = { DocEditor: function (id, config) {
  window.__office = { id: id, config: config };
  document.getElementById(id).textContent = 'stub editor';
} };"""


def grant(name, read_only=False, no_delete=False):
    return {"dir": os.path.join(DATA, name), "fileName": "/" + name, "readOnly": read_only,
            "noDelete": no_delete, "usage": "NA"}


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class FilePagesAndViews(BrowserClass):
    script_timeout = 600
    office_port = free_port()
    dav_port = free_port()
    grants = [grant("rw"), grant("ro", read_only=True), grant("nd", no_delete=True)]
    settings = {"OnlineEdit": True, "OfficeAccessIP": "127.0.0.1", "officeWrite": "docx,xlsx",
                "officeRead": "pdf", "recycleFlag": False, "FileSwitch": True}
    accounts = [
        account("admin", ADMIN, localFilePath="/", localFileSwitch=True, webdavSwitch=True,
                webdav=[grant("dav")], webdavPath=os.path.join(DATA, "dav")),
        account("bob", "bob-pw"),
        account("alice", ALICE, localFileSwitch=True, localDir=grants,
                localFilePath="|".join(g["dir"] for g in grants), webdavSwitch=True,
                webdav=[grant("dav")], webdavPath=os.path.join(DATA, "dav")),
    ]

    @classmethod
    def prepare(cls):
        for rel, data in TREE.items():
            path = os.path.join(DATA, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        # A folder in the tree that links out of every grant.
        os.symlink(os.path.join(DATA, "outside"), os.path.join(DATA, "rw", "tree", "out"))
        os.makedirs(os.path.join(STUB, "web-apps/apps/api/documents"))
        with open(os.path.join(STUB, "web-apps/apps/api/documents/api.js"), "wb") as f:
            f.write(STUB_SCRIPT)
        handler = functools.partial(Quiet, directory=STUB)
        cls.office = http.server.ThreadingHTTPServer(("127.0.0.1", cls.office_port), handler)
        threading.Thread(target=cls.office.serve_forever, daemon=True).start()
        path = cls.home.file("conf", "qvhub.cfg")
        with open(path) as f:
            cfg = json.load(f)
        cfg["admin"]["OfficeUrl"] = (f"http://127.0.0.1:{cls.office_port}"
                                     "/web-apps/apps/api/documents/api.js")
        cfg["dav"] = {"index": 1, "port": free_port(), "flag": False, "protocol": "https",
                      "port2": cls.dav_port, "flag2": True, "protocol2": "http",
                      "webProtocol": False}
        with open(path, "w") as f:
            json.dump(cfg, f)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        wait_for_port(cls.dav_port, timeout=60, proc=cls.home.proc)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if getattr(cls, "office", None):
            cls.office.shutdown()
        shutil.rmtree(DATA, ignore_errors=True)
        shutil.rmtree(STUB, ignore_errors=True)
        shutil.rmtree(OUT, ignore_errors=True)

    def test_click_through(self):
        self.run_script("files.mjs", data=DATA, hostile=HOSTILE, admin=ADMIN, alice=ALICE, out=OUT)
        # The folder zips the browser made: every file below the folder under its own name,
        # a video as its bytes, the folder that links out of the grants left out.
        for name in ("alice-tree.zip", "visitor-tree.zip"):
            with zipfile.ZipFile(os.path.join(OUT, name)) as z:
                entries = {i.filename: i for i in z.infolist()}
                self.assertEqual(z.read("a.txt"), b"alpha\n", name)
                self.assertEqual(z.read("deep/b.bin"), bytes(range(256)), name)
                self.assertEqual(z.read("clip2.mp4"), VIDEO, name)
                self.assertIn("deep/", entries, name)
                self.assertFalse([e for e in entries if e.startswith("out")], (name, sorted(entries)))
        rw = os.path.join(DATA, "rw")
        # The clicks' outcomes on disk.
        self.assertFalse(os.path.exists(os.path.join(rw, "cancelled.bin")))
        with open(os.path.join(rw, "big.bin"), "rb") as f:
            self.assertEqual(len(f.read()), 300_000)
        with open(os.path.join(rw, "folder-up", "a", "b.txt")) as f:
            self.assertEqual(f.read(), "nested")
        with open(os.path.join(rw, "note.txt")) as f:
            self.assertEqual(f.read(), "typed by hand, then saved again")
        self.assertFalse(os.path.exists(os.path.join(DATA, "ro", "refused.txt")))
        self.assertTrue(os.path.exists(os.path.join(DATA, "nd", "keep.txt")))
        with open(os.path.join(rw, "tree", "visitor.txt")) as f:
            self.assertEqual(f.read(), "from a visitor")
        self.assertTrue(os.path.isdir(os.path.join(rw, "tree", "vfolder")))
        self.assertTrue(os.path.isfile(os.path.join(rw, "tree", "vfile.txt")))
        # The grant the page sent as read-only is stored read-only.
        j = self.signed_in("admin", ADMIN).json("/api/qv/v1/list-fileMgmtUser")
        alice = next(u for u in j["user"] if u["username"] == "alice")
        marks = {d["dir"]: (d["readOnly"], d["noDelete"]) for d in alice["localDir"]}
        self.assertEqual(marks[os.path.join(DATA, "rw", "tree")], (True, False))


if __name__ == "__main__":
    unittest.main()

"""The WebDAV browser's list page in headless Chromium: a folder downloaded as the
page's zip archive, which `unzip -t` accepts with every file's content, and uploads into
the top folder of a grant of an account with two grants."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

from browser import account
from browsertest import BrowserClass
from qvfixture import free_port, wait_for_port

DATA = tempfile.mkdtemp(prefix="qvhub-davfiles-")
PASSWORD = "alice-pw"
TREE = {"a.txt": b"alpha\n", "b 文件.txt": "中文\n".encode(), "sub/deep/c.bin": bytes(range(256)) * 40}


class WebdavFilesPage(BrowserClass):
    http_port = free_port()
    accounts = [account("admin", "Adm1n!pass", localFilePath="/"),
                account("alice", PASSWORD, webdavSwitch=True,
                        webdav=[{"dir": os.path.join(DATA, "rw"), "fileName": "/rw",
                                 "readOnly": False, "noDelete": False, "usage": "NA"},
                                {"dir": os.path.join(DATA, "ro"), "fileName": "/ro",
                                 "readOnly": True, "noDelete": False, "usage": "NA"}])]

    @classmethod
    def prepare(cls):
        os.makedirs(os.path.join(DATA, "ro"), exist_ok=True)
        for rel, data in TREE.items():
            path = os.path.join(DATA, "rw", "tree", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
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

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(DATA, ignore_errors=True)

    def test_folder_download_in_the_browser(self):
        zip_path = os.path.join(DATA, "tree.zip")
        self.run_script("webdav_files.mjs", user="alice", password=PASSWORD, zipPath=zip_path)
        out = subprocess.run(["unzip", "-t", zip_path], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        with zipfile.ZipFile(zip_path) as z:
            got = {n: z.read(n) for n in z.namelist() if not n.endswith("/")}
        self.assertEqual(got, TREE)
        # The upload into the top folder of the grant landed; the refused one did not.
        with open(os.path.join(DATA, "rw", "top.txt"), "rb") as f:
            self.assertEqual(f.read(), b"top\n")
        self.assertFalse(os.path.exists(os.path.join(DATA, "ro", "top.txt")))


if __name__ == "__main__":
    unittest.main()

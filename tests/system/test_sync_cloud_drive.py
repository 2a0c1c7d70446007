"""Sync tasks on channel 3 (the cloud drive) against the fake drive of tests/fakes/, with
tasks, endpoints and token written into the settings before the first start."""

import json
import os
import shutil
import tempfile
import time
import urllib.request

from qvfixture import Fake, wait_for
from synccase import SyncClass, task, write

TOKEN = "121.6f1e2d3c4b5a69788796a5b4c3d2e1f0.YvWqR3tZ9xK2mN5pL8sJ1hG4fD7aS0dF6gH3jK9lZ.Xc5Vbn"


class CloudDriveSyncTest(SyncClass):
    timings = {"tick": 150, "failWait": 600, "driveReplyWait": 50, "driveBusyWait": 100}

    @classmethod
    def prepare(cls):
        cls.tree = tempfile.mkdtemp(prefix="qvhub-drive-")
        cls.drive_root = os.path.join(cls.tree, "drive")
        for folder in ("sync", "refusedsync"):
            os.makedirs(os.path.join(cls.drive_root, "apps", "qvhub", folder))
        write(os.path.join(cls.tree, "two", "a b&c.txt"), b"blank and amp")
        write(os.path.join(cls.tree, "two", "sub", "d.txt"), b"d" * 3000)
        write(os.path.join(cls.tree, "refused", "x.txt"), b"x")
        os.makedirs(os.path.join(cls.tree, "missing"))
        cls.drive = Fake("clouddrive.py", "--root", cls.drive_root, "--token", TOKEN)
        base = f"http://127.0.0.1:{cls.drive.port}"
        cls.home.set_endpoints(cloudDriveApi=base, cloudDriveUpload=base)
        cls.control("upload-status?status=500&match=refusedsync")
        super().prepare()

    @classmethod
    def control(cls, what):
        req = urllib.request.Request(f"http://127.0.0.1:{cls.drive.port}/_control/{what}",
                                     data=b"", method="POST")
        urllib.request.urlopen(req, timeout=10).read()

    def calls(self):
        url = f"http://127.0.0.1:{self.drive.port}/_control/calls"
        return json.loads(urllib.request.urlopen(url, timeout=10).read())

    @classmethod
    def service_json(cls, config):
        config["cloudDriveToken"] = TOKEN

    @classmethod
    def tasks(cls):
        t = cls.tree
        return [task("two", 3, f"{t}/two", "/sync"),
                task("missing", 3, f"{t}/missing", "/nope"),
                task("refused", 3, f"{t}/refused", "/refusedsync")]

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.drive.stop()
        shutil.rmtree(cls.tree, ignore_errors=True)

    def test_tasks_on_the_drive(self):
        b = self.admin()
        self.wait_status(b, "two", "总数:2, 已上传数:2")
        app = os.path.join(self.drive_root, "apps", "qvhub")
        with open(os.path.join(app, "sync", "a b&c.txt"), "rb") as f:
            self.assertEqual(f.read(), b"blank and amp")
        self.assertEqual(os.path.getsize(os.path.join(app, "sync", "sub", "d.txt")), 3000)
        # A missing folder has no error text of its own.
        self.wait_status(b, "missing", "对端路径不存在")
        self.assertFalse(os.path.exists(os.path.join(app, "nope")))
        wanted = (f"UploadFile syncWay:3 ({self.tree}/refused/x.txt--->/refusedsync/x.txt) "
                  "failed(Upload failed with status code: 500)")
        wait_for(lambda: wanted in self.home.service_log(), 60, "the refused upload's entry")

        # Later scans find nothing new: they ask for the task's folder and send nothing.
        before = len(self.calls())
        time.sleep(2)
        later = {(c[0], c[2].get("dir"), c[2].get("key")) for c in self.calls()[before:]
                 if "refusedsync" not in c[2].get("dir", "") + c[2].get("path", "")
                 + c[2].get("key", "")}
        self.assertIn(("GET", "/apps/qvhub", "sync"), later)
        self.assertLessEqual(later, {("GET", "/apps/qvhub", "sync"), ("GET", "/apps/qvhub", "nope")})
        self.assertEqual(self.statuses(b)["two"], "总数:2, 已上传数:2")

        # The token never leaves the service: not in the log, the output, nor any page.
        page = b.get("/api/qv/v1/file-sync")[2] + b.get("/file-sync")[2]
        for text in (self.home.service_log(), self.home.output(), page):
            self.assertNotIn(TOKEN, text)
            self.assertNotIn("access_token", text)
        self.assertEqual(os.stat(self.home.file("conf", "service.json")).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    import unittest
    unittest.main()

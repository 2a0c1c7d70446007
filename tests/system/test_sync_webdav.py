"""A sync task on channel 1 (WebDAV) against `rclone serve webdav` on loopback with Basic
sign-in: it copies a tree of 10,000 files in nested folders, after which `rclone check`
finds no difference; refusals of the server show in the statuses and the log."""

import os
import re
import shutil
import subprocess
import unittest

from qvfixture import end_process, free_port, wait_for, wait_for_port
from synccase import (DAV_PASSWORD, FILES, ODD, USER, SyncClass, digest, rclone, task, tree,
                      write)


class RcloneWebdavSyncTest(SyncClass):
    """Basic sign-in; the task's stored digest is the server's password."""

    @classmethod
    def prepare(cls):
        if not shutil.which("rclone"):
            raise unittest.SkipTest("rclone is not installed")
        cls.tree, cls.src = tree("qvhub-davsync-")
        cls.dst = os.path.join(cls.tree, "dst")
        os.makedirs(os.path.join(cls.dst, "copy"))
        os.makedirs(os.path.join(cls.tree, "small"))
        write(os.path.join(cls.tree, "small", "s.txt"), b"s")
        cls.dav_port, cls.dav = cls.serve(cls.dst)
        cls.ro_port, cls.ro = cls.serve(cls.dst, "--read-only")
        super().prepare()

    @classmethod
    def serve(cls, folder, *extra):
        port = free_port()
        proc = subprocess.Popen(
            ["rclone", "--config", os.devnull, "serve", "webdav", folder,
             "--addr", f"127.0.0.1:{port}", "--user", USER, "--pass", digest(DAV_PASSWORD),
             *extra], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(port, timeout=30, proc=proc)
        return port, proc

    @classmethod
    def tasks(cls):
        addr = f"http://127.0.0.1:{cls.dav_port}/"
        return [task("big", 1, cls.src, "/copy", addr, USER, DAV_PASSWORD, scan=2),
                task("wrongpw", 1, os.path.join(cls.tree, "small"), "/copy", addr, USER, "nope"),
                task("nofolder", 1, os.path.join(cls.tree, "small"), "/none", addr, USER,
                     DAV_PASSWORD),
                task("readonly", 1, os.path.join(cls.tree, "small"), "/copy",
                     f"http://127.0.0.1:{cls.ro_port}", USER, DAV_PASSWORD)]

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        end_process(getattr(cls, "dav", None), 10)
        end_process(getattr(cls, "ro", None), 10)
        shutil.rmtree(getattr(cls, "tree", "/nonexistent"), ignore_errors=True)

    def test_tree_copied(self):
        b = self.admin()
        refused = re.compile(re.escape(
            f"UploadFile syncWay:1 ({self.tree}/small/s.txt--->/copy/s.txt) "
            "failed(WriteStream /copy/s.txt: ") + r"\d{3}[^)]*\)")
        wait_for(lambda: refused.search(self.home.service_log()), 60, "the refused PUT")
        self.wait_status(b, "wrongpw", "连接对端失败")
        self.wait_status(b, "nofolder", "对端路径不存在Stat /none: 404 Not Found")
        self.wait_status(b, "big", f"总数:{FILES}, 已上传数:{FILES}", timeout=400)
        with open(os.path.join(self.dst, "copy", "d00", ODD), "rb") as f:
            self.assertEqual(f.read(), b"odd")
        obscured = rclone("obscure", digest(DAV_PASSWORD)).stdout.strip()
        check = rclone("check", "--size-only", self.src, ":webdav:/copy",
                       "--webdav-url", f"http://127.0.0.1:{self.dav_port}",
                       "--webdav-user", USER, "--webdav-pass", obscured)
        self.assertEqual(check.returncode, 0, check.stderr[-3000:])
        self.assertIn(f"{FILES} matching files", check.stderr)
        self.assertNotIn(digest(DAV_PASSWORD), self.home.service_log())


if __name__ == "__main__":
    unittest.main()

"""Runs webdav_test_host (the WebDAV handler over one folder, no sign-in) on loopback."""

import os
import re
import shutil
import subprocess
import tempfile
import time

from qvfixture import end_checked

HOST_BIN = os.environ.get("QVHUB_WEBDAV_TEST_HOST", "")


class DavHost:
    def __init__(self, prefix=None):
        if not HOST_BIN:
            raise AssertionError("QVHUB_WEBDAV_TEST_HOST is not set")
        self.dir = tempfile.mkdtemp(prefix="qvhub-dav-")
        self.root = os.path.join(self.dir, "root")
        os.makedirs(self.root)
        self.prefix = prefix or "/"
        self.log = open(os.path.join(self.dir, "out.txt"), "wb")
        args = [HOST_BIN, "--root", self.root, "--port", "0"]
        if prefix:
            args += ["--prefix", prefix]
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "abort_on_error=0:detect_leaks=0:quarantine_size_mb=8")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.port = 0
        for _ in range(600):
            m = re.search(r"listening http=(\d+)", self.output())
            if m:
                self.port = int(m.group(1))
                return
            if self.proc.poll() is not None:
                raise AssertionError("host exited: " + self.output())
            time.sleep(0.05)
        raise AssertionError("host did not start: " + self.output())

    def output(self):
        with open(os.path.join(self.dir, "out.txt"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{self.prefix}{path}"

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def stop(self):
        try:
            end_checked(self.proc, 20, "webdav_test_host", self.output)
        finally:
            self.log.close()
            shutil.rmtree(self.dir, ignore_errors=True)

"""Runs the web engine's test host (the real engine and route set-up) from a fresh
program directory of its own."""

import json
import os
import re
import shutil
import subprocess
import tempfile

from qvfixture import end_checked, install_program

HOST_BIN = os.environ.get("QVHUB_WEB_TEST_HOST", "")
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def repo_file(*parts):
    with open(os.path.join(REPO, *parts), "rb") as f:
        return f.read()


class WebHost:
    def __init__(self):
        self.path, self.exe = install_program(HOST_BIN, "QVHUB_WEB_TEST_HOST",
                                              "web_test_host", "qvhub-web-")
        os.makedirs(self.file("conf"), exist_ok=True)
        self.proc = None
        self._out = None
        self.http = self.https = 0
        self.args = []

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def write(self, rel, data, mode="wb"):
        full = self.file(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, mode) as f:
            f.write(data)

    def write_config(self, **values):
        path = self.file("conf", "service.json")
        config = {}
        if os.path.exists(path):
            with open(path) as f:
                config = json.load(f)
        config.update(values)
        with open(path, "w") as f:
            json.dump(config, f)

    def start(self, *args):
        self.args = list(args)
        self._out = open(self.file("out.txt"), "ab")
        offset = os.path.getsize(self.file("out.txt"))
        env = dict(os.environ)
        # A small quarantine, so that memory figures show the engine, not the sanitizer.
        env.setdefault("ASAN_OPTIONS", "abort_on_error=0:detect_leaks=0:quarantine_size_mb=8")
        self.proc = subprocess.Popen([self.exe, *args], cwd=tempfile.gettempdir(), env=env,
                                     stdout=self._out, stderr=subprocess.STDOUT)
        pattern = re.compile(r"listening http=(\d+) https=(\d+)")
        for _ in range(600):
            m = pattern.search(self.output()[offset:])
            if m:
                self.http, self.https = int(m.group(1)), int(m.group(2))
                return
            if self.proc.poll() is not None:
                raise AssertionError("host exited: " + self.output())
            import time
            time.sleep(0.05)
        raise AssertionError("host did not start: " + self.output())

    def restart(self):
        self.stop()
        self.start(*self.args)

    def url(self, path, https=False):
        if https:
            return f"https://127.0.0.1:{self.https}{path}"
        return f"http://127.0.0.1:{self.http}{path}"

    def output(self):
        with open(self.file("out.txt"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        proc, self.proc = self.proc, None
        try:
            end_checked(proc, 20, os.path.basename(self.exe), self.output)
        finally:
            if self._out is not None:
                self._out.close()
                self._out = None

    def remove(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.path, ignore_errors=True)


def curl(*args, data_in=None):
    """Runs curl; gives (status, headers dict of lower-case names, body bytes)."""
    with tempfile.NamedTemporaryFile() as head:
        out = subprocess.run(["curl", "-s", "-S", "--max-time", "600", "-D", head.name, *args],
                             capture_output=True, input=data_in, timeout=900)
        if out.returncode != 0:
            raise AssertionError(f"curl {args} failed: {out.stderr!r}")
        with open(head.name, "rb") as f:
            text = f.read().decode("latin-1")
    blocks = [b for b in text.split("\r\n\r\n") if b.strip()]
    last = blocks[-1].split("\r\n")
    status = int(last[0].split()[1])
    headers = {}
    for line in last[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return status, headers, out.stdout

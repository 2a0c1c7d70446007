"""A browser for the system tests: curl with a cookie jar of its own."""

import hashlib
import json
import os
import subprocess
import tempfile
import unittest

from qvfixture import ProgramDir, free_port, wait_for_port


def digest(password):
    """What the sign-in form sends: the MD5 hex of the typed password."""
    return hashlib.md5(password.encode()).hexdigest()


class Browser:
    """Keeps the "mySession" cookie between requests; source picks the local address
    (127.0.0.2 is not this machine to the service, so loopback sign-in never applies)."""

    def __init__(self, base, source="127.0.0.2"):
        self.base = base
        self.source = source
        fd, self.jar = tempfile.mkstemp(prefix="qvhub-jar-")
        os.close(fd)

    def close(self):
        try:
            os.unlink(self.jar)
        except FileNotFoundError:
            pass

    def request(self, path, *args, timeout=20):
        """(status, headers as a lower-case dict, body) of one request."""
        fd, head = tempfile.mkstemp(prefix="qvhub-head-")
        os.close(fd)
        try:
            cmd = ["curl", "-s", "-k", "--max-time", str(timeout), "-b", self.jar, "-c", self.jar,
                   "-D", head, "-o", "-", "-w", "\n%{http_code}"]
            if self.source:
                cmd += ["--interface", self.source]
            out = subprocess.run(cmd + list(args) + [self.base + path], capture_output=True,
                                 timeout=timeout + 30)
            text = out.stdout.decode("utf-8", "replace")
            body, _, status = text.rpartition("\n")
            headers = {}
            with open(head, encoding="latin-1") as f:
                for line in f:
                    name, sep, value = line.partition(":")
                    if sep:
                        headers[name.strip().lower()] = value.strip()
            return int(status or 0), headers, body
        finally:
            os.unlink(head)

    def get(self, path, *args):
        return self.request(path, *args)

    def json(self, path, *args):
        status, _, body = self.request(path, *args)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def post(self, path, **form):
        args = ["-X", "POST"]
        for k, v in form.items():
            args += ["--data-urlencode", f"{k}={v}"]
        return self.request(path, *args)

    def sign_in(self, username, password, **extra):
        """The form sign-in's JSON answer."""
        status, _, body = self.post("/login", username=username, password=digest(password),
                                    **extra)
        assert status == 200, (status, body)
        return json.loads(body)

    def cookie_header(self):
        """The "mySession" cookie as a Cookie header's value."""
        with open(self.jar, encoding="utf-8") as f:
            for line in f:
                cells = line.rstrip("\n").split("\t")
                if cells[5:6] == ["mySession"]:
                    return "mySession=" + cells[6]
        return ""

    def has_session_cookie(self):
        with open(self.jar, encoding="utf-8") as f:
            return any(line.split("\t")[5:6] == ["mySession"] for line in f
                       if not line.startswith("# ") and line.strip())


def account(name, password, **fields):
    """An account of the configuration file with the digest of that password."""
    entry = {"username": name, "password": digest(password) if password else "",
             "roleStatus": "on", "localFilePath": f"/srv/{name}"}
    entry.update(fields)
    return entry


class ServiceClass(unittest.TestCase):
    """One service start for a whole test class: `settings` are the general settings
    (the web port is added), `accounts` the user list of the configuration file. The
    super administrator is "admin"."""

    settings = {}
    accounts = []
    dir_suffix = ""  # ends the program folder's name

    @classmethod
    def setUpClass(cls):
        cls.home = ProgramDir(cls.dir_suffix)
        cls.port = free_port()
        settings = {"username": "admin", "webPort": cls.port, "webdavSwitch": False,
                    "loAuthLogin": False}
        settings.update(cls.settings)
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"),
                            {"admin": settings, "user": cls.accounts})
        try:
            cls.prepare()
            cls.home.start()
            wait_for_port(cls.port, timeout=60, proc=cls.home.proc)
        except Exception:
            cls.tearDownClass()
            raise
        cls.base = f"http://127.0.0.1:{cls.port}"

    @classmethod
    def prepare(cls):
        """Before the start: fakes, endpoints (cls.home.set_endpoints)."""

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()

    def browser(self, source="127.0.0.2"):
        b = Browser(self.base, source)
        self.addCleanup(b.close)
        return b

    def signed_in(self, name, password):
        b = self.browser()
        answer = b.sign_in(name, password)
        self.assertEqual(answer["errCode"], 0, answer)
        return b

"""One running service per test class, driven over curl as the settings page drives it."""

import json
import os
import re
import unittest

from qvfixture import ProgramDir, free_port, wait_for, wait_for_port
from webstart import curl

API = "/api/qv/v1"
# Not this machine's own address for the service: no loopback sign-in from here.
OTHER_PEER = "127.0.0.2"


class SettingsCase(unittest.TestCase):
    """Starts the service with loopback sign-in on (requests from 127.0.0.1 are the
    administrator "nologin") and the general settings of `admin` and sections of
    `sections` in its configuration file."""

    admin = {}
    sections = {}

    @classmethod
    def setUpClass(cls):
        cls.home = ProgramDir()
        cls.port = free_port()
        cls.write_cfg()
        cls.start()

    @classmethod
    def write_cfg(cls):
        cfg = {"admin": {"webPort": cls.port, "loAuthLogin": True, "webdavSwitch": False,
                         **cls.admin}}
        cfg.update(cls.sections)
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"), cfg)

    @classmethod
    def start(cls):
        cls.home.start()
        wait_for_port(cls.port, timeout=60, proc=cls.home.proc)

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def call(self, path, form=None, method=None, source=None, args=()):
        """(status, body text) of one request; form fields are sent url-encoded."""
        cmd = list(args)
        if form is not None:
            for key, value in form.items():
                cmd += ["--data-urlencode", f"{key}={value}"]
            if not form:
                cmd += ["-d", ""]
        if method:
            cmd += ["-X", method]
        return curl(self.url(path), *cmd, source=source)

    def api(self, path, form=None, **kw):
        status, body = self.call(path, form, **kw)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def reply(self, path, form=None, **kw):
        j = self.api(path, form, **kw)
        return j["errCode"], j["errMsg"]

    def settings(self):
        j = self.api(API + "/get-settingInfo")
        self.assertEqual(j["errCode"], 0, j)
        return j

    def stored(self):
        """The general settings as the configuration file holds them."""
        return json.loads(self.home.read("conf", "qvhub.cfg"))

    def assert_logged(self, text, tag="[I] "):
        """The user-log entry also lands in the service log at its level."""
        pattern = re.escape(tag) + r".*" + re.escape(text)
        wait_for(lambda: re.search(pattern, self.home.service_log()), 10, f"log {text!r}")

    def assert_refused_without_session(self, path, code, message, form=None, method=None):
        j = self.api(path, form, method=method, source=OTHER_PEER)
        self.assertEqual((j["errCode"], j["errMsg"]), (code, message), path)


__all__ = ["API", "OTHER_PEER", "SettingsCase", "wait_for"]

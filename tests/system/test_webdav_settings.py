"""The WebDAV listeners' settings handlers on the real service: their reply table, the
stored switches, a port taken at start, and the page over curl."""

import json
import os
import socket
import unittest

from qvfixture import free_port, wait_for_port
from settingscase import SettingsCase
from webstart import hold_port


class ListenerSettings(SettingsCase):
    @classmethod
    def setUpClass(cls):
        cls.https_port, cls.http_port = free_port(), free_port()
        # The HTTPS slot's port is taken before the start: the HTTP slot still starts.
        cls.holder = hold_port(cls.https_port)
        assert cls.holder is not None
        cls.sections = {"dav": {"index": 1, "port": cls.https_port, "flag": True,
                                "protocol": "https", "port2": cls.http_port, "flag2": True,
                                "protocol2": "http", "webProtocol": False}}
        super().setUpClass()
        wait_for_port(cls.http_port, timeout=60, proc=cls.home.proc)

    @classmethod
    def tearDownClass(cls):
        cls.holder.close()
        super().tearDownClass()

    def dav_stored(self):
        return json.loads(self.home.read("conf", "qvhub.cfg"))["dav"]

    def test_a_port_taken_at_start(self):
        page = self.api("/get-webdav")
        self.assertEqual((page["status"], page["status2"]), (False, True))
        self.assert_logged(f"webdav https Port {self.https_port} Invalid", tag="")

    def test_reply_table(self):
        cases = [
            ("/start-webdav", {"mode": "ftp", "port": "1"}, (1, "mode is unknown, ftp")),
            ("/stop-webdav", {"mode": "ftp"}, (1, "mode is unknown, ftp")),
            ("/start-webdav", {"mode": "http", "port": ""}, (1, "port is null")),
            ("/start-webdav", {"mode": "http", "port": "70000"}, None),
        ]
        for path, form, want in cases:
            with self.subTest(path=path, form=form):
                code, msg = self.reply(path, form)
                if want:
                    self.assertEqual((code, msg), want)
                else:
                    self.assertNotEqual(code, 0, msg)
        # No certificate in conf/: nothing starts.
        code, msg = self.reply("/start-webdav", {"mode": "https", "port": str(free_port())})
        self.assertEqual(code, 1)
        self.assertRegex(msg, r"^cert key\(.*cert\.pem or .*key\.pem\) is unexist$")
        # A port another program holds.
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        try:
            port = taken.getsockname()[1]
            before = self.dav_stored()
            self.assertEqual(self.reply("/start-webdav", {"mode": "http", "port": str(port)}),
                             (1, f"port already in use, {port}"))
            self.assertEqual(self.dav_stored(), before)
        finally:
            taken.close()

    def test_stop_and_start_the_http_listener(self):
        self.assertEqual(self.reply("/stop-webdav", {"mode": "https"}),
                         (1, "https service already stop"))
        self.assertFalse(self.dav_stored()["flag"])
        new_port = free_port()
        self.assertEqual(self.reply("/start-webdav", {"mode": "http", "port": str(new_port)}),
                         (0, "success"))
        wait_for_port(new_port, timeout=10)
        stored = self.dav_stored()
        self.assertEqual((stored["port2"], stored["flag2"]), (new_port, True))
        self.assertEqual(self.reply("/stop-webdav", {"mode": "http"}), (0, "success"))
        self.assertFalse(self.dav_stored()["flag2"])
        self.assertEqual(self.reply("/stop-webdav", {"mode": "http"}),
                         (1, "http service already stop"))
        self.assertEqual(self.reply("/start-webdav", {"mode": "http", "port": str(self.http_port)}),
                         (0, "success"))
        self.assertTrue(self.dav_stored()["flag2"])

    def test_update_webdav_web(self):
        self.assertEqual(self.reply("/update-webdav-web", {"protocol": "ftp"}),
                         (1, "protocol(ftp) is error"))
        self.assertEqual(self.reply("/update-webdav-web", {"protocol": "https"}), (0, "success"))
        self.assertTrue(self.api("/get-webdav")["webProtocol"])
        self.assertEqual(self.reply("/update-webdav-web", {"protocol": "http"}), (0, "success"))
        self.assertFalse(self.api("/get-webdav")["webProtocol"])
        self.assertFalse(self.dav_stored()["webProtocol"])

    def test_zz_switches_survive_a_restart(self):
        # The HTTP listener moves to a new port; the HTTPS slot is switched off.
        self.reply("/stop-webdav", {"mode": "https"})
        moved = free_port()
        self.assertEqual(self.reply("/start-webdav", {"mode": "http", "port": str(moved)}),
                         (0, "success"))
        self.assertEqual(self.reply("/update-webdav-web", {"protocol": "https"}), (0, "success"))
        self.home.stop()
        self.holder.close()  # the HTTPS port is free now: its switch alone keeps it shut
        self.home.start()
        wait_for_port(self.port, timeout=60, proc=self.home.proc)
        wait_for_port(moved, timeout=60, proc=self.home.proc)
        page = self.api("/get-webdav")
        self.assertEqual((page["port2"], page["flag2"], page["status2"]), (moved, True, True))
        self.assertEqual((page["flag"], page["status"]), (False, False))
        # Kept in memory only, never saved by a later change of the section.
        self.assertFalse(page["webProtocol"])

    def test_page(self):
        status, body = self.call("/webdav")
        self.assertEqual(status, 200)
        self.assertIn('data-mode="https"', body)
        self.assertIn('data-mode="http"', body)


if __name__ == "__main__":
    unittest.main()

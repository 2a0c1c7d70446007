"""The control server views in headless Chromium: installation C publishes its own web
interface through the local tunnel of installation S (which holds a service id), both set
up from the views /official-client and /official-server alone; curl is the visitor. The
client always dials 9960, so this test runs alone."""

import json
import os
import unittest

from browsertest import find_node, run_browser_script
from qvfixture import free_port
from relaypair import ADMIN_PASSWORD, Installation

SERVICE_ID = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><id>qv-0002-test</id></config>\n"
# The bound user name travels to S, whose view lists it: markup that must stay text.
EVIL = "<img src=x onerror=window.__x=1></script>"


def edit_cfg(home, **sections):
    path = os.path.join("conf", "qvhub.cfg")
    cfg = json.loads(home.read(*path.split(os.sep)))
    for key, value in sections.items():
        cfg[key] = {**cfg.get(key, {}), **value} if isinstance(value, dict) else value
    home.write_json(path, cfg)


class ControlViews(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = find_node()
        cls.client = Installation("C", log_level="info")
        cls.side = Installation("S", log_level="info")
        try:
            # C starts switched off towards another address, with loopback sign-in on: the
            # view must change the address, and the relay must not sign visitors in.
            edit_cfg(cls.client.home, admin={"loAuthLogin": True},
                     localTunnelClient={"index": 1, "switch": False, "token": "qorvemb",
                                        "controlToken": "ctrlTokenBefore00001",
                                        "officialAddr": "127.0.0.2", "officialPort": 9960})
            with open(cls.side.home.file("conf", "qvhub.xml"), "w", encoding="utf-8") as f:
                f.write(SERVICE_ID)
            cls.client.start()
            cls.side.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.side.remove()
        cls.client.remove()

    def test_views(self):
        run_browser_script(self, self.node, "control.mjs", self.client.base,
                           lambda: self.client.home.output()[-3000:] +
                           "\n--- S ---\n" + self.side.home.output()[-3000:], 400,
                           password=ADMIN_PASSWORD, side=self.side.base,
                           clientPort=self.client.port, evil=EVIL, newPort=free_port())
        stored = self.client.cfg()["localTunnelClient"]
        self.assertEqual((stored["officialAddr"], stored["bindUsername"], stored["switch"]),
                         ("127.0.0.1", EVIL, False))
        self.assertEqual(stored["controlToken"], "ctrlTokenAfter000002")
        self.assertNotIn("ctrlTokenAfter000002", self.side.logs())


if __name__ == "__main__":
    unittest.main()

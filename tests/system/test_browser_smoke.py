"""The browser-test harness against the real service."""

import unittest

from browsertest import BrowserClass


class HarnessSmoke(BrowserClass):
    def test_login_page_loads(self):
        self.run_script("smoke.mjs")


if __name__ == "__main__":
    unittest.main()

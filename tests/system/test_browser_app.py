"""The browser application in Chromium against the real service."""

import unittest

from browser import account
from browsertest import BrowserClass

ADMIN = {"name": "admin", "password": "Adm1n!pass"}
USER = {"name": "alice", "password": "al1ce-pw"}


class BrowserApp(BrowserClass):
    accounts = [account(ADMIN["name"], ADMIN["password"], localFilePath="/", IsAdmin=True),
                account(USER["name"], USER["password"])]

    def test_application(self):
        self.run_script("app.mjs", admin=ADMIN, user=USER)


if __name__ == "__main__":
    unittest.main()

"""The frame's pages in headless Chromium: sign-in, menus, mobile layout, screenshots."""

import unittest

from browser import account
from browsertest import BrowserClass

ADMIN, ALICE = "Adm1n!pass", "al1ce pw&="
# Markup in a stored value must reach the page as text.
REMARK = '<img src=x onerror="window.injected=1">"\'&'


class FramePages(BrowserClass):
    settings = {"maxP2PClientNum": 2,
                "background": {"name": "dragon(2024)", "bgPic": "../static/images/dragon(2024).jpg",
                               "bgColor": "#F37D7D", "widthModel": "100%", "heightModel": "cover",
                               "backColor": "#FEFEFE"}}
    accounts = [account("admin", ADMIN, localFilePath="/"),
                account("alice", ALICE, remark=REMARK)]

    def test_pages_in_the_browser(self):
        self.run_script("pages.mjs", admin="admin", adminPassword=ADMIN, user="alice",
                        userPassword=ALICE, remark=REMARK, p2pClients=2)

    def test_upload_queue(self):
        self.run_script("upload.mjs")


if __name__ == "__main__":
    unittest.main()

"""Other sites' forms and links against a signed-in browser, signing out twice, and the
settings page's configuration restore, in headless Chromium."""

import os
import unittest

from browser import account
from browsertest import BrowserClass

ADMIN = "Adm1n!pass"
# A remark this long makes the service's own configuration file larger than 1,024,000
# bytes, which the restore must still take.
LONG_REMARK = "r" * 1100000


class CrossSiteInTheBrowser(BrowserClass):
    accounts = [account("admin", ADMIN, localFilePath="/"),
                account("alice", "al1ce-pw", remark=LONG_REMARK)]

    def test_cross_site_sign_out_and_restore(self):
        self.run_script("cross_site.mjs", adminPassword=ADMIN)
        recover = self.home.file("conf", "qvhub.cfg.recover")
        self.assertTrue(os.path.isfile(recover))
        self.assertGreater(os.path.getsize(recover), 1024000)


if __name__ == "__main__":
    unittest.main()

"""The network-drive view in headless Chromium: the stub as the mount program (in the
program directory) and `rclone serve webdav` as the server."""

import os
import shutil
import unittest

from browsertest import find_node, run_browser_script
from test_network_drives import DAV_PASS, DAV_USER, STUB, DriveClass


class MountView(DriveClass):
    @classmethod
    def setUpClass(cls):
        cls.node = find_node()
        super().setUpClass()

    @classmethod
    def prepare(cls):
        if not STUB or not os.path.exists(STUB):
            raise unittest.SkipTest("QVHUB_MOUNT_STUB is not set to the built stub")
        shutil.copy2(STUB, cls.home.file("rclone"))
        super().prepare()

    def test_view(self):
        run_browser_script(self, self.node, "mounts.mjs", self.base,
                           lambda: self.home.output()[-4000:], 300, davUrl=self.dav_url,
                           davUser=DAV_USER, davPass=DAV_PASS, home=self.home.path)


if __name__ == "__main__":
    unittest.main()

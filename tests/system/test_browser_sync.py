"""The file-sync page and view in headless Chromium: tasks on this installation copy
folders into a second installation on loopback."""

import os
import shutil
import tempfile

from browser import account
from browsertest import BrowserClass
from test_file_sync import PASSWORD, PEER_PASSWORD, set_timings, start_peer, write

# Paths of a task that must stay text wherever they are shown.
EVIL_DIR = "<img src=x onerror=window.__x=1>"
EVIL_REMOTE = "/x/</script><script>window.__x=2</script>"


class SyncPages(BrowserClass):
    accounts = [account("admin", PASSWORD, localFilePath="/")]

    @classmethod
    def prepare(cls):
        set_timings(cls.home, tick=150, failWait=600)
        cls.tree = tempfile.mkdtemp(prefix="qvhub-bsync-")
        os.chmod(cls.tree, 0o755)
        write(os.path.join(cls.tree, "src1", "a.txt"), b"aaa")
        write(os.path.join(cls.tree, "src1", "sub", "b.txt"), b"bbbb")
        write(os.path.join(cls.tree, "src2", "c.txt"), b"ccccc")
        for d in ("pg", "vw"):
            os.makedirs(os.path.join(cls.tree, "dst", d))
        cls.peer, cls.peer_port = start_peer(cls.tree)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if getattr(cls, "peer", None):
            cls.peer.remove()
        shutil.rmtree(cls.tree, ignore_errors=True)

    def test_pages_and_views(self):
        b = self.signed_in("admin", PASSWORD)
        evil_local = f"{self.tree}/{EVIL_DIR}"
        status, _, body = b.post("/add-file-sync-task", name="evil1", localPath=evil_local,
                                 remoteAddr="http://127.0.0.1:1", remotePath=EVIL_REMOTE,
                                 remoteUsername="u", remotePassword="pw", scanTime="60")
        self.assertIn('"errCode":0', body.replace(" ", ""))
        self.run_script("sync.mjs", password=PASSWORD, peer=f"http://127.0.0.1:{self.peer_port}",
                        peerPassword=PEER_PASSWORD, tree=self.tree, evilLocal=evil_local,
                        evilRemote=EVIL_REMOTE)

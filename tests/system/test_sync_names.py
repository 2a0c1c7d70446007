"""A sync between two installations of a tree whose names hold the characters that
encodings and separators trip over: every file arrives byte for byte under its own name,
at the first sync and after changes, additions and renames; names the peer cannot store
as one path element are left out and counted."""

import hashlib
import json
import os
import time

from qvfixture import wait_for
from test_file_sync import PASSWORD, PEER_PASSWORD, PeerPairCase, write

NAMES = ["x%2fy.txt", "x%2Fy.txt", "%41.txt", "100%.bin", "50%2", "a+b.txt", "a b.txt",
         "#hash.txt", "q?x=1&y=2.txt", "-lead.txt", "ünïcødé 文件.txt", "c%2fd.txt",
         "c/d.txt", "s%2fslash/100%.bin", "s%2fslash/a+b/%2e%2e.txt", "sp ace/%20.txt"]


def tree_digests(root):
    """Relative path -> SHA-256 of every regular file under root."""
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


class SyncNamesTest(PeerPairCase):
    def status(self, b):
        return b.json("/api/qv/v1/file-sync")["data"]["names"]["Status"]

    def test_odd_names_arrive_as_they_are(self):
        src = os.path.join(self.tree, "src")
        dst = os.path.join(self.tree, "dst", "copy")
        for i, rel in enumerate(NAMES):
            write(os.path.join(src, rel), f"{i}:{rel}".encode())
        # The other platform's separator: left out, never placed elsewhere.
        write(os.path.join(src, "x\\..\\..\\outside\\a.txt"), b"climb")
        b = self.browser()
        self.assertEqual(b.sign_in("admin", PASSWORD)["errCode"], 0)
        self.assertEqual(json.loads(b.post("/start-global-file-sync")[2])["errCode"], 0)
        status, _, body = b.post("/add-file-sync-task", name="names", localPath=src,
                                 remoteAddr=f"http://127.0.0.1:{self.peer_port}/",
                                 remotePath=dst, remoteUsername="alice",
                                 remotePassword=PEER_PASSWORD, scanTime="1")
        self.assertEqual(json.loads(body)["errCode"], 0, body)

        n = len(NAMES)
        want = f"总数:{n}, 已上传数:{n}, 未同步数:1"
        # A loaded machine makes the two installations slow: the bound is generous, and a
        # miss names the status last seen.
        deadline, last = time.time() + 300, None
        while time.time() < deadline and last != want:
            last = self.status(b)
            time.sleep(0.3)
        self.assertEqual(last, want)
        expected = {rel: d for rel, d in tree_digests(src).items() if "\\" not in rel}
        self.assertEqual(tree_digests(dst), expected)
        self.assertEqual(os.listdir(os.path.join(self.tree, "dst")), ["copy"])
        self.assertFalse(os.path.exists(os.path.join(self.tree, "outside")))

        # Changed, added and renamed files arrive too; a renamed file's old copy stays.
        write(os.path.join(src, "a+b.txt"), b"grown by some bytes")
        write(os.path.join(src, "new %2f dir", "n#1.txt"), b"new")
        os.rename(os.path.join(src, "%41.txt"), os.path.join(src, "%42 renamed.txt"))
        got = lambda: tree_digests(dst)  # noqa: E731
        wait_for(lambda: all(got().get(rel) == d for rel, d in tree_digests(src).items()
                             if "\\" not in rel), 300, "the changes on the peer")
        self.assertIn("%41.txt", got())

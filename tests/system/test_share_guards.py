"""The share visitor's checks at each route that writes, from the refused side, and the
changes that must take a visitor's access away while the visitor is active: a link's
password changed or removed, its edit right taken back, the link stopped or deleted."""

import json
import os
import tempfile
import urllib.parse

from test_share_links import ShareLinksCase

READ_ONLY = {"errCode": 1, "errMsg": "权限不足，权限为只读"}


class VisitorGuardsTest(ShareLinksCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="guard-", dir=f"{self.tree}/home/share")
        self.name = os.path.basename(self.folder)
        src = os.path.join(self.home.path, "up-src")
        with open(src, "wb") as f:
            f.write(b"uploaded bytes")
        self.src = src

    def q(self, path):
        return urllib.parse.quote(path, safe="")

    def link(self, edit, password=""):
        made = self.add("alice", self.folder, "0", edit, password=password)
        self.assertEqual((made["errCode"], made["errMsg"]), (0, "success"), made)
        self.addCleanup(self.post, "alice", "/delete-shareLink", id=made["shareID"],
                        name="alice")
        return made["shareID"]

    def writes(self, sid, tag, *jar):
        """Each write a visitor can try, as (what, answer, whether it landed)."""
        out = []
        for route in ("/upload-file", "/upload-folder"):
            name = f"{tag}{route.replace('/', '-')}.txt"
            status, _, body = self.fetch(f"{route}?id={sid}", *jar, "-F", f"path={self.folder}",
                                         "-F", f"file=@{self.src};filename={name}")
            out.append((route, status, body,
                        os.path.exists(os.path.join(self.folder, name))))
        for route in ("/create-folder", "/create-file"):
            target = f"{self.folder}/{tag}{route.replace('/', '-')}"
            status, _, body = self.fetch(f"{route}?id={sid}", *jar, "--data-urlencode",
                                         f"path={target}", "--data-urlencode",
                                         f"currentPath={self.folder}")
            out.append((route, status, body, os.path.exists(target)))
        return out

    def assert_refused(self, results, answer=READ_ONLY):
        for route, status, body, landed in results:
            with self.subTest(route=route):
                self.assertEqual((status, json.loads(body)), (200, answer))
                self.assertFalse(landed)
        # Nothing half-made is left in the folder either.
        self.assertEqual(os.listdir(self.folder), [])

    def listed(self, sid, *jar):
        status, _, body = self.visit(f"shareID={sid}&path={self.q(self.folder)}", *jar)
        try:
            return status == 200 and "file" in json.loads(body)
        except ValueError:
            return False

    def test_a_read_only_link_refuses_every_write(self):
        self.assert_refused(self.writes(self.link("0"), "ro"))

    def test_an_editable_link_writes_until_its_edit_right_is_taken_back(self):
        sid = self.link("10")
        results = self.writes(sid, "rw")
        self.assertEqual([landed for *_, landed in results], [True] * 4, results)
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            (os.rmdir if os.path.isdir(path) else os.unlink)(path)
        self.assertEqual(self.post("alice", "/update-shareLink", id=sid, name="alice",
                                   validTime="0", edit="0")["errCode"], 0)
        self.assert_refused(self.writes(sid, "after"))

    def test_a_signed_in_visitor_loses_the_share_when_the_password_changes(self):
        sid = self.link("10", password="first-pw")
        jar = os.path.join(self.home.path, f"visitor-{sid}")
        self.assertFalse(self.listed(sid))
        status, _, body = self.fetch("/auth-shareLink", "-c", jar, "-d", f"shareID={sid}",
                                     "-d", "password=first-pw")
        self.assertEqual(json.loads(body), {"errCode": 0, "errMsg": "认证成功"})
        self.assertTrue(self.listed(sid, "-b", jar))

        self.assertEqual(self.post("alice", "/update-shareLink", id=sid, name="alice",
                                   validTime="0", edit="10", password="second-pw")["errCode"], 0)
        self.assertFalse(self.listed(sid, "-b", jar))
        results = self.writes(sid, "old", "-b", jar)
        self.assertEqual([landed for *_, landed in results], [False] * 4, results)
        self.assertEqual(os.listdir(self.folder), [])

        # Without a password the link is open to anyone again.
        self.assertEqual(self.post("alice", "/update-shareLink", id=sid, name="alice",
                                   validTime="0", edit="10", password="")["errCode"], 0)
        self.assertTrue(self.listed(sid))

    def test_a_stopped_or_deleted_link_refuses_an_active_visitor(self):
        sid = self.link("10")
        self.assertTrue(self.listed(sid))
        self.assertEqual(self.post("alice", "/stop-shareLink", id=sid, name="alice")["errCode"], 0)
        self.assertFalse(self.listed(sid))
        results = self.writes(sid, "stopped")
        self.assertEqual([landed for *_, landed in results], [False] * 4, results)
        self.assertEqual(self.post("alice", "/start-shareLink", id=sid, name="alice")["errCode"], 0)
        self.assertTrue(self.listed(sid))
        self.assertEqual(self.post("alice", "/delete-shareLink", id=sid, name="alice")["errCode"], 0)
        self.assertFalse(self.listed(sid))
        results = self.writes(sid, "deleted")
        self.assertEqual([landed for *_, landed in results], [False] * 4, results)
        self.assertEqual(os.listdir(self.folder), [])

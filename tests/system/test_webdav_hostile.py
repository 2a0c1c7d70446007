"""The WebDAV listener under unusual and hostile input, on the real service: special files
in a grant, the password brake per account and address, DELETE of links with the recycle
switch on, the caps on locks and bodies, and the locks of an account that is granted
again."""

import base64
import concurrent.futures
import http.client
import json
import os
import stat
import time
import unittest

from test_webdav_gate import GateCase
from webstart import curl


def basic(user):
    return "Basic " + base64.b64encode(user.encode()).decode()


class SpecialFilesTest(GateCase):
    """A FIFO without a writer and a device: nothing reads them, and no request waits."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.ff = os.path.join(cls.data, "a", "ff")
        os.makedirs(cls.ff, exist_ok=True)
        os.mkfifo(os.path.join(cls.ff, "fifo3"))
        cls.device = os.geteuid() == 0
        if cls.device:  # a character device like /dev/zero
            os.mknod(os.path.join(cls.ff, "zero"), stat.S_IFCHR | 0o666, os.makedev(1, 5))
        with open(os.path.join(cls.ff, "plain.txt"), "w") as f:
            f.write("plain")

    def names(self):
        return ["fifo3"] + (["zero"] if self.device else [])

    def test_methods_answer_at_once(self):
        dest = f"Destination: http://127.0.0.1:{self.dav_port}/a/copied"
        cases = [
            ("GET", (), None, 403),
            ("HEAD", (), None, 403),
            ("POST", (), None, 403),
            ("COPY", (dest,), None, 403),
            ("PATCH", ("If-Match: *",), "x", 403),
            ("PROPFIND", ("Depth: 0",), None, 207),
        ]
        for name in self.names():
            for method, headers, body, status in cases:
                with self.subTest(name=name, method=method):
                    args = ["-X", method, "-u", "alice:alice-pw", "--max-time", "10"]
                    if method == "HEAD":
                        args = ["-I", "-u", "alice:alice-pw", "--max-time", "10"]
                    for h in headers:
                        args += ["-H", h]
                    if body is not None:
                        args += ["--data-binary", body]
                    got, text = curl(f"http://127.0.0.1:{self.dav_port}/a/ff/{name}", *args)
                    self.assertEqual(got, status, text)
        self.assertFalse(os.path.exists(os.path.join(self.data, "a", "copied")))

    def test_listing_sniffs_nothing_special(self):
        # Names without an extension: the content type never comes from their bytes.
        status, body = self.dav("PROPFIND", "/a/ff/", headers=("Depth: 1",))
        self.assertEqual(status, 207, body)
        for name in self.names():
            self.assertIn(f"/a/ff/{name}</D:href>", body)
        self.assertIn("plain.txt", body)

    def test_other_clients_are_served_meanwhile(self):
        # Many downloads of the FIFO at once, each with a plain download and an anonymous
        # OPTIONS beside it: every one answers within the bound.
        url = f"http://127.0.0.1:{self.dav_port}"

        def one(path, user="alice:alice-pw", method="GET"):
            args = ["-X", method, "--max-time", "10"] + (["-u", user] if user else [])
            return curl(url + path, *args)[0]

        with concurrent.futures.ThreadPoolExecutor(24) as pool:
            fifo = [pool.submit(one, "/a/ff/fifo3") for _ in range(16)]
            plain = [pool.submit(one, "/a/ff/plain.txt") for _ in range(4)]
            options = [pool.submit(one, "/", None, "OPTIONS") for _ in range(4)]
            self.assertEqual([f.result() for f in fifo], [403] * 16)
            self.assertEqual([f.result() for f in plain], [200] * 4)
            self.assertEqual([f.result() for f in options], [200] * 4)
        # The web route's workers too: listings of the folder do not hold them.
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            lists = [pool.submit(lambda: curl(f"http://127.0.0.1:{self.port}/qvdav/a/ff/",
                                              "-X", "PROPFIND", "-H", "Depth: 1", "-u",
                                              "alice:alice-pw", "--max-time", "10")[0])
                     for _ in range(16)]
            self.assertEqual([f.result() for f in lists], [207] * 16)


class BrakeTest(GateCase):
    """Wrong passwords slow down guessing one account from one address, and nothing else."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.add_user("dave", "dave-pw", [("a", "no", "no")])
        cls.add_user("erin", "erin-pw", [("a", "no", "no")])

    def get(self, user, source):
        return curl(f"http://127.0.0.1:{self.dav_port}/", "-X", "PROPFIND", "-H", "Depth: 0",
                    "-u", user, source=source)

    def block(self, name, source):
        """Five wrong passwords, then the right one from the same address is refused. The
        block lasts a second at first: on a slow machine, try again."""
        for _ in range(5):
            for _ in range(5):
                self.assertEqual(self.get(name + ":wrong", source), (401, "password error!"))
            if self.get(f"{name}:{name}-pw", source)[0] == 401:
                return True
        return False

    def test_brake_table(self):
        self.assertTrue(self.block("dave", "127.0.0.4"))
        # While dave is braked from 127.0.0.4: who else passes.
        cases = [
            ("dave:dave-pw", "127.0.0.5", 207),   # the same account from another address
            ("erin:erin-pw", "127.0.0.4", 207),   # another account from the same address
            ("dave:dave-pw", "127.0.0.4", 401),   # the guessed account from the guessing one
        ]
        for user, source, status in cases:
            with self.subTest(user=user, source=source):
                self.assertEqual(self.get(user, source)[0], status)
        # Attempts while braked do not make the wait longer: it ends within its 1 s to 32 s.
        deadline = time.monotonic() + 40
        while self.get("dave:dave-pw", "127.0.0.4")[0] != 207:
            self.assertLess(time.monotonic(), deadline, "the brake never let go")
            time.sleep(0.5)

    def test_unknown_names_answer_like_wrong_passwords(self):
        for user in ("nobody:x", "erin:wrong"):
            with self.subTest(user=user):
                self.assertEqual(self.get(user, "127.0.0.6"), (401, "password error!"))

    def test_the_browser_is_never_charged_for_its_address(self):
        # Someone guesses the internal account's password from the browser's own address;
        # the browser (the loopback visitor, signed in as "nologin") lists on.
        for _ in range(8):
            self.assertEqual(self.get("nologin:wrong", "127.0.0.166")[0], 401)
        for _ in range(3):
            status, body = curl(f"http://127.0.0.1:{self.port}/webdav-file/api?path="
                                + os.path.join(self.data, "a"))
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body)["errCode"], 0, body)


class RecycleLinksTest(GateCase):
    """DELETE with the recycle switch on keeps a link as the link."""

    def recycled(self, name):
        """What the recycle folder itself holds by that name; links are not followed."""
        recycle = os.path.join(self.home.file("tmpStorage"), "recycle")
        found = []
        for top, dirs, files in os.walk(recycle):
            found += [os.path.join(top, n) for n in dirs + files if n == name]
        return found

    def test_links_out_of_the_grant(self):
        outside = self.home.file("outside")
        os.makedirs(os.path.join(outside, "ssl", "private"), exist_ok=True)
        with open(os.path.join(outside, "ssl", "private", "key.pem"), "w") as f:
            f.write("secret")
        os.symlink(outside, os.path.join(self.data, "a", "linketc"))
        os.symlink(os.path.join(outside, "ssl", "private", "key.pem"),
                   os.path.join(self.data, "a", "linkkey"))
        # Below a link that leads out there is nothing: nothing is read or kept.
        self.assertEqual(self.dav("DELETE", "/a/linketc/ssl")[0], 404)
        self.assertEqual(self.recycled("private"), [])
        # The links themselves go, and are kept as links; what they lead to stays.
        for name in ("linketc", "linkkey"):
            with self.subTest(name=name):
                self.assertEqual(self.dav("DELETE", f"/a/{name}")[0], 204)
                self.assertFalse(os.path.lexists(os.path.join(self.data, "a", name)))
                kept = self.recycled(name)
                self.assertEqual(len(kept), 1)
                self.assertTrue(os.path.islink(kept[0]))
        self.assertTrue(os.path.isfile(os.path.join(outside, "ssl", "private", "key.pem")))
        self.assertEqual(self.recycled("key.pem"), [])

    def test_a_sparse_file_is_moved_not_written(self):
        path = os.path.join(self.data, "a", "sparse.bin")
        with open(path, "wb") as f:
            f.truncate(1 << 30)
        self.assertEqual(self.dav("DELETE", "/a/sparse.bin")[0], 204)
        kept = self.recycled("sparse.bin")
        self.assertEqual(len(kept), 1)
        st = os.stat(kept[0])
        self.assertEqual(st.st_size, 1 << 30)
        self.assertLess(st.st_blocks * 512, 1 << 20)


class CapsTest(GateCase):
    """What one signed-in account can make the service hold."""

    def conn(self):
        return http.client.HTTPConnection("127.0.0.1", self.dav_port, timeout=30)

    def lock_body(self, owner="<D:href>me</D:href>"):
        return ('<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>'
                '</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>' + owner +
                '</D:owner></D:lockinfo>')

    def request(self, conn, method, path, body=None, headers=None):
        h = {"Authorization": basic("solo:solo-pw"), **(headers or {})}
        conn.request(method, path, body=body, headers=h)
        r = conn.getresponse()
        return r.status, r.getheader("Lock-Token"), r.read()

    def test_bodies(self):
        c = self.conn()
        nested = ('<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><z:v xmlns:z="urn:z">'
                  + "<z:n>" * 30000 + "</z:n>" * 30000 + "</z:v></D:prop></D:set></D:propertyupdate>")
        cases = [
            ("LOCK", "/big-owner", self.lock_body("o" * 5000), 413),
            ("PROPPATCH", "/", nested, 400),
            ("LOCK", "/deep-owner", self.lock_body("<a>" * 100 + "</a>" * 100), 400),
        ]
        for method, path, body, status in cases:
            with self.subTest(method=method):
                self.assertEqual(self.request(c, method, path, body)[0], status)
        for name in ("big-owner", "deep-owner"):
            self.assertFalse(os.path.exists(os.path.join(self.data, "solo", name)))

    def test_locks_per_account(self):
        c = self.conn()
        os.makedirs(os.path.join(self.data, "solo", "many"), exist_ok=True)
        tokens = []
        for i in range(1000):
            status, token, body = self.request(c, "LOCK", f"/many/f{i}", self.lock_body(),
                                               {"Timeout": "Infinite"})
            self.assertIn(status, (200, 201), body)
            tokens.append(token)
        self.assertEqual(self.request(c, "LOCK", "/many/over", self.lock_body())[0], 507)
        # Writes still take their own short locks.
        self.assertEqual(self.request(c, "PUT", "/many/put.txt", b"x")[0], 201)
        self.assertEqual(self.request(c, "UNLOCK", "/many/f0", None, {"Lock-Token": tokens[0]})[0], 204)
        self.assertIn(self.request(c, "LOCK", "/many/over", self.lock_body())[0], (200, 201))
        for t in tokens[1:]:
            self.assertEqual(self.request(c, "UNLOCK", "/", None, {"Lock-Token": t})[0], 204)

    def test_anonymous_options_names_every_class(self):
        out = curl(f"http://127.0.0.1:{self.dav_port}/", "-X", "OPTIONS", "-D", "-")
        self.assertEqual(out[0], 200)
        self.assertIn("DAV: 1, 2, qvhub", out[1])


class LocksOfARegrantedAccountTest(GateCase):
    """An account's locks go with the account, and with its root string."""

    def lock(self, user, path):
        body = ('<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
                '<D:locktype><D:write/></D:locktype></D:lockinfo>')
        return self.dav("LOCK", path, user=user, body=body)[0]

    @classmethod
    def grant(cls, rows):
        attr = [{"dirContent": os.path.join(cls.data, d), "readOnlyStr": ro,
                 "noDeleteStr": nd} for d, ro, nd in rows]
        status, body = curl(f"http://127.0.0.1:{cls.port}/update-webdavUser",
                            "--data-urlencode", "username=frank",
                            "--data-urlencode", f"dirAttr={json.dumps(attr)}")
        assert status == 200 and json.loads(body)["errCode"] == 0, body

    def test_lock_table(self):
        ac = [("a", "no", "no"), ("c", "no", "no")]
        cases = [
            # what happens to the account, and whether the lock is still there
            ("rights only", lambda: self.grant([("a", "no", "yes"), ("c", "no", "no")]), True),
            ("stopped and granted again", lambda: (
                self.assertEqual(self.reply("/stop-webdavUser", {"username": "frank"})[0], 0),
                self.grant(ac)), False),
            ("another grant", lambda: self.grant(ac + [("b", "no", "no")]), False),
        ]
        self.add_user("frank", "frank-pw", ac)
        for i, (what, change, kept) in enumerate(cases):
            with self.subTest(what=what):
                path = f"/a/frank-{i}.txt"
                self.assertEqual(self.lock("frank:frank-pw", path), 201)
                change()
                status = self.dav("PUT", path, user="frank:frank-pw", body="x")[0]
                self.assertEqual(status, 423 if kept else 201)

if __name__ == "__main__":
    unittest.main()

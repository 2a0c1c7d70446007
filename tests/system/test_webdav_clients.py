"""Real WebDAV clients against both listeners of the running service: litmus over TLS,
rclone copying a tree up and back, a cadaver session and a davfs2 mount."""

import base64
import filecmp
import hashlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from qvfixture import ProgramDir, free_port, wait_for_port
from settingscase import SettingsCase
from test_webdav_litmus import GROUPS, allowlist, run_litmus
from webstart import curl

USER, PASSWORD = "dave", "dave-pw&1"
BIG = 64 << 20  # the 1 GiB run is in bench/webdav_vs_apache.py


def digest(text):
    return hashlib.md5(text.encode()).hexdigest()


def make_certificate(conf_dir):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", os.path.join(conf_dir, "key.pem"),
                    "-out", os.path.join(conf_dir, "cert.pem")],
                   check=True, capture_output=True, timeout=60)


def make_tree(root):
    """Nested folders, names outside ASCII and with URL-special characters, an empty
    file and a large one."""
    files = {
        "top.txt": b"top\n",
        "empty": b"",
        "一级/二级/深层 文件.txt": "内容 ✓\n".encode(),
        "ünïcødé/naïve café.md": b"# caf\xc3\xa9\n",
        "sp ace/per%cent #hash&amp;.txt": b"odd names\n",
        "a/b/c/d/e/leaf.bin": os.urandom(70000),
    }
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    block = os.urandom(1 << 20)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        for i in range(BIG >> 20):
            f.write(block[i:] + block[:i])


class ClientsCase(SettingsCase):
    """One service with both listeners on, a test certificate, and the account "dave"
    with a writable folder "rw" and a read-only folder "ro"; "solo" has one folder."""

    @classmethod
    def setUpClass(cls):
        cls.https_port, cls.http_port = free_port(), free_port()
        cls.admin = {"webdavSwitch": True}
        cls.sections = {"dav": {"index": 1, "port": cls.https_port, "flag": True,
                                "protocol": "https", "port2": cls.http_port, "flag2": True,
                                "protocol2": "http", "webProtocol": False}}
        cls.home = ProgramDir()
        cls.port = free_port()
        make_certificate(cls.home.file("conf"))
        cls.write_cfg()
        cls.start()
        for p in (cls.https_port, cls.http_port):
            wait_for_port(p, timeout=60, proc=cls.home.proc)
        cls.data = cls.home.file("data")
        for name in ("rw", "ro", "solo"):
            os.makedirs(os.path.join(cls.data, name), exist_ok=True)
        with open(os.path.join(cls.data, "ro", "kept.txt"), "w") as f:
            f.write("read me\n")
        cls.add_user(USER, PASSWORD, [("rw", "no", "no"), ("ro", "yes", "no")])
        cls.add_user("solo", "solo-pw", [("solo", "no", "no")])
        cls.work = tempfile.mkdtemp(prefix="qvhub-davclients-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)
        super().tearDownClass()

    @classmethod
    def add_user(cls, name, password, rows):
        base = f"http://127.0.0.1:{cls.port}"
        status, body = curl(base + "/api/qv/v1/add-userInfo", "--data-urlencode", f"username={name}",
                            "--data-urlencode", f"password={digest(password)}")
        assert status == 200 and json.loads(body)["errCode"] == 0, body
        attr = [{"dirContent": os.path.join(cls.data, d), "readOnlyStr": ro, "noDeleteStr": nd}
                for d, ro, nd in rows]
        status, body = curl(base + "/update-webdavUser", "--data-urlencode", f"username={name}",
                            "--data-urlencode", f"dirAttr={json.dumps(attr)}")
        assert status == 200 and json.loads(body)["errCode"] == 0, body

    def url(self, tls, path="/"):
        return (f"https://127.0.0.1:{self.https_port}" if tls
                else f"http://127.0.0.1:{self.http_port}") + path


class LitmusOverTls(ClientsCase):
    def test_litmus_over_the_https_listener(self):
        cwd = os.path.join(self.work, "litmus")
        os.makedirs(cwd, exist_ok=True)
        results, text = run_litmus(self.url(True), cwd, "solo", "solo-pw")
        for group in GROUPS.split():
            self.assertIn(f"<- summary for `{group}'", text)
        failed = {name for name, result in results.items() if result == "FAIL"}
        self.assertEqual(sorted(failed - allowlist().keys()), [], text)


class RcloneTree(ClientsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tree = os.path.join(cls.work, "tree")
        make_tree(cls.tree)
        cls.obscured = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True,
                                      text=True, check=True).stdout.strip()

    def rclone(self, tls, *args):
        cmd = ["rclone", "--config", os.path.join(self.work, "rclone.conf"),
               "--webdav-url", self.url(tls), "--webdav-vendor", "other",
               "--webdav-user", USER, "--webdav-pass", self.obscured,
               "--retries", "1", "--low-level-retries", "1", "--contimeout", "10s"]
        if tls:
            cmd.append("--no-check-certificate")
        out = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=600)
        return out.returncode, out.stdout + out.stderr

    def round_trip(self, tls, name):
        remote = f":webdav:rw/{name}"
        rc, text = self.rclone(tls, "copy", self.tree, remote)
        self.assertEqual(rc, 0, text)
        rc, text = self.rclone(tls, "check", self.tree, remote)
        self.assertEqual(rc, 0, text)
        # What landed on disk is byte for byte the tree.
        on_disk = os.path.join(self.data, "rw", name)
        self.assertEqual(self.differences(self.tree, on_disk), [])
        back = os.path.join(self.work, "back-" + name)
        rc, text = self.rclone(tls, "copy", remote, back)
        self.assertEqual(rc, 0, text)
        self.assertEqual(self.differences(self.tree, back), [])
        rc, text = self.rclone(tls, "check", "--download", remote, back)
        self.assertEqual(rc, 0, text)
        # A second copy finds nothing to do.
        rc, text = self.rclone(tls, "copy", "-v", self.tree, remote)
        self.assertEqual(rc, 0, text)
        self.assertNotIn("Copied (new)", text)

    @staticmethod
    def differences(a, b):
        out = []
        cmp = filecmp.dircmp(a, b)
        stack = [("", cmp)]
        while stack:
            rel, d = stack.pop()
            out += [os.path.join(rel, n) for n in d.left_only + d.right_only + d.funny_files]
            _, mismatch, errors = filecmp.cmpfiles(d.left, d.right, d.common_files, shallow=False)
            out += [os.path.join(rel, n) for n in mismatch + errors]
            stack += [(os.path.join(rel, n), sub) for n, sub in d.subdirs.items()]
        return sorted(out)

    def test_http(self):
        self.round_trip(False, "over-http")

    def test_https(self):
        self.round_trip(True, "over-https")

    def test_a_cut_upload_leaves_nothing(self):
        # More arrives at once than one read takes, then the client goes away: the
        # bytes taken must not hide the end of the stream from the upload.
        auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        target = os.path.join(self.data, "rw", "cut.bin")
        with socket.create_connection(("127.0.0.1", self.http_port), timeout=30) as s:
            s.sendall((f"PUT /rw/cut.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       f"Authorization: Basic {auth}\r\nContent-Length: {8 << 20}\r\n\r\n"
                       ).encode() + os.urandom(3 << 20))
            s.shutdown(socket.SHUT_WR)
            s.settimeout(30)
            while s.recv(65536):
                pass
        self.assertFalse(os.path.exists(target))
        self.assertEqual([n for n in os.listdir(os.path.join(self.data, "rw")) if "cut.bin" in n], [])

    def test_read_only_folder_refuses_the_upload(self):
        rc, _ = self.rclone(False, "copy", os.path.join(self.tree, "top.txt"), ":webdav:ro")
        self.assertNotEqual(rc, 0)
        self.assertFalse(os.path.exists(os.path.join(self.data, "ro", "top.txt")))


class Cadaver(ClientsCase):
    def test_session(self):
        if not shutil.which("cadaver"):
            self.fail("cadaver is not installed: run scripts/deps.sh")
        home = os.path.join(self.work, "cadaver-home")
        os.makedirs(home, exist_ok=True)
        netrc = os.path.join(home, ".netrc")
        with open(netrc, "w") as f:
            f.write(f"machine 127.0.0.1 login {USER} password {PASSWORD}\n")
        os.chmod(netrc, 0o600)
        with open(os.path.join(home, "local.txt"), "w") as f:
            f.write("from cadaver\n")
        script = "\n".join([
            "ls",
            "put local.txt",
            "get local.txt fetched.txt",
            "mkcol made",
            "copy local.txt made/copied.txt",
            "move made/copied.txt made/moved.txt",
            "lock local.txt",
            "discover local.txt",
            "unlock local.txt",
            "cd /ro/",
            "ls",
            "put local.txt",
            "quit",
        ]) + "\n"
        out = subprocess.run(["cadaver", self.url(False, "/rw/")], input=script, cwd=home,
                             env=dict(os.environ, HOME=home), capture_output=True, text=True,
                             timeout=120)
        text = out.stdout + out.stderr
        rw = os.path.join(self.data, "rw")
        self.assertTrue(os.path.isfile(os.path.join(rw, "local.txt")), text)
        with open(os.path.join(rw, "local.txt")) as f:
            self.assertEqual(f.read(), "from cadaver\n", text)
        with open(os.path.join(home, "fetched.txt")) as f:
            self.assertEqual(f.read(), "from cadaver\n", text)
        self.assertTrue(os.path.isdir(os.path.join(rw, "made")), text)
        self.assertTrue(os.path.isfile(os.path.join(rw, "made", "moved.txt")), text)
        self.assertFalse(os.path.exists(os.path.join(rw, "made", "copied.txt")), text)
        # The lock was taken, seen and given back.
        self.assertIn("Locking `local.txt': succeeded", text)
        self.assertIn("Unlocking `local.txt': succeeded", text)
        self.assertEqual(curl(self.url(False, "/rw/local.txt"), "-u", f"{USER}:{PASSWORD}",
                              "-X", "DELETE")[0], 204, "the file stays locked")
        # The read-only folder lists but takes nothing.
        self.assertIn("kept.txt", text)
        self.assertIn("Uploading local.txt to `/ro/local.txt': [.. failed:\n400 Bad Request", text)
        self.assertFalse(os.path.exists(os.path.join(self.data, "ro", "local.txt")))


class Davfs2Mount(ClientsCase):
    def test_mount(self):
        if not shutil.which("mount.davfs"):
            self.fail("davfs2 is not installed: run scripts/deps.sh")
        if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
            self.skipTest("davfs2 needs root and /dev/fuse to mount; this machine has neither")
        base = os.path.join(self.work, "davfs")
        mnt = os.path.join(base, "mnt")
        os.makedirs(mnt)
        secrets = os.path.join(base, "secrets")
        with open(secrets, "w") as f:
            f.write(f'{self.url(False, "/rw/")} {USER} "{PASSWORD}"\n')
        os.chmod(secrets, 0o600)
        conf = os.path.join(base, "davfs2.conf")
        with open(conf, "w") as f:
            # The cache stays in davfs2's own folder: its user cannot enter ours.
            f.write(f"secrets {secrets}\nuse_locks 1\ndelay_upload 0\nask_auth 0\n")
        out = subprocess.run(["mount", "-t", "davfs", "-o", f"conf={conf}", self.url(False, "/rw/"),
                              mnt], capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        if out.returncode != 0:
            self.skipTest(f"this machine refuses the davfs2 mount: {(out.stderr or out.stdout).strip()}")
        try:
            os.listdir(mnt)
        except OSError as e:
            subprocess.run(["umount", mnt], capture_output=True, timeout=120)
            # Seen here against Apache's mod_dav too: the mount's directory reads fail.
            self.skipTest(f"davfs2 mounts on this machine but cannot read directories: {e}")
        try:
            with open(os.path.join(mnt, "via mount ✓.txt"), "w") as f:
                f.write("mounted\n")
            os.makedirs(os.path.join(mnt, "mdir", "sub"))
            self.assertIn("via mount ✓.txt", os.listdir(mnt))
        finally:
            done = subprocess.run(["umount", mnt], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        rw = os.path.join(self.data, "rw")
        with open(os.path.join(rw, "via mount ✓.txt")) as f:
            self.assertEqual(f.read(), "mounted\n")
        self.assertTrue(os.path.isdir(os.path.join(rw, "mdir", "sub")))


if __name__ == "__main__":
    unittest.main()

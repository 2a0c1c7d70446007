"""A sync task on channel 1 (WebDAV) against Apache's mod_dav with Digest sign-in under a
path prefix: it copies a tree of 10,000 files in nested folders, after which
`rclone check` finds no difference."""

import os
import pwd
import shutil
import subprocess
import unittest

from qvfixture import end_process, free_port, wait_for_port
from synccase import DAV_PASSWORD, FILES, ODD, USER, SyncClass, digest, rclone, task, tree

MODULES = "/usr/lib/apache2/modules"


def apache_conf(home, data, port):
    mods = ["mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
            "auth_digest", "alias", "dav", "dav_fs"]
    loads = "\n".join(f"LoadModule {m}_module {MODULES}/mod_{m}.so" for m in mods)
    return f"""{loads}
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile {home}/apache.pid
ErrorLog {home}/apache-error.log
User www-data
Group www-data
KeepAlive On
MaxKeepAliveRequests 0
DAVLockDB {home}/davlock/DAVLock
DocumentRoot {home}/empty
Alias /dav {data}
<Directory {data}>
    Dav On
    AuthType Digest
    AuthName "qvsync"
    AuthDigestProvider file
    AuthUserFile {home}/htdigest
    Require valid-user
    AllowOverride None
</Directory>
"""


class ApacheDigestSyncTest(SyncClass):
    """Digest sign-in, and the server's address carries a path."""

    @classmethod
    def prepare(cls):
        if not shutil.which("apache2") or not os.path.exists(f"{MODULES}/mod_dav_fs.so"):
            raise unittest.SkipTest("apache2 with mod_dav is not installed")
        cls.tree, cls.src = tree("qvhub-apachesync-")
        www = pwd.getpwnam("www-data")
        cls.apache_home = os.path.join(cls.tree, "apache")
        data = os.path.join(cls.tree, "data")
        for d in (cls.apache_home, os.path.join(cls.apache_home, "davlock"),
                  os.path.join(cls.apache_home, "empty"), data, os.path.join(data, "copy")):
            os.makedirs(d, exist_ok=True)
        for d in (os.path.join(cls.apache_home, "davlock"), data, os.path.join(data, "copy")):
            os.chown(d, www.pw_uid, www.pw_gid)
        cls.data = data
        realm = "qvsync"
        ha1 = digest(f"{USER}:{realm}:{digest(DAV_PASSWORD)}")
        with open(os.path.join(cls.apache_home, "htdigest"), "w") as f:
            f.write(f"{USER}:{realm}:{ha1}\n")
        cls.dav_port = free_port()
        conf = os.path.join(cls.apache_home, "httpd.conf")
        with open(conf, "w") as f:
            f.write(apache_conf(cls.apache_home, data, cls.dav_port))
        cls.dav = subprocess.Popen(["apache2", "-f", conf, "-DFOREGROUND"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(cls.dav_port, timeout=30, proc=cls.dav)
        super().prepare()

    @classmethod
    def tasks(cls):
        addr = f"http://127.0.0.1:{cls.dav_port}/dav"
        return [task("big", 1, cls.src, "/copy", addr, USER, DAV_PASSWORD, scan=2)]

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        end_process(getattr(cls, "dav", None), 10)
        shutil.rmtree(getattr(cls, "tree", "/nonexistent"), ignore_errors=True)

    def test_tree_copied(self):
        b = self.admin()
        self.wait_status(b, "big", f"总数:{FILES}, 已上传数:{FILES}", timeout=450)
        with open(os.path.join(self.data, "copy", "d00", ODD), "rb") as f:
            self.assertEqual(f.read(), b"odd")
        check = rclone("check", "--size-only", self.src, os.path.join(self.data, "copy"))
        self.assertEqual(check.returncode, 0, check.stderr[-3000:])
        self.assertIn(f"{FILES} matching files", check.stderr)


if __name__ == "__main__":
    unittest.main()

"""Helpers of the sync tests on channels 1 and 3: tasks written into the configuration
file before the first start, trees of files, and the statuses the sync page shows."""

import hashlib
import json
import os
import subprocess
import tempfile

from browser import ServiceClass, account
from qvfixture import wait_for

PASSWORD = "Sync-Admin-8"


def digest(text):
    return hashlib.md5(text.encode()).hexdigest()


def write(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_tree(root, folders, per_folder, size_of=lambda i: 1 + i % 200):
    """folders x per_folder files in two levels of folders; returns the file count."""
    n = 0
    for d in range(folders):
        for i in range(per_folder):
            write(os.path.join(root, f"d{d // 10:02}", f"e{d % 10}", f"f{i:03}.txt"),
                  b"s" * size_of(n))
            n += 1
    return n


def task(name, channel, local, remote, addr="", user="", password="", scan=1, switch=True):
    return {"Name": name, "Channel": channel, "LocalPath": local, "RemoteAddr": addr,
            "RemotePath": remote, "RemoteUsername": user,
            "RemotePassword": digest(password), "Switch": switch, "Status": "",
            "Session": "", "SucCount": 0, "ScanTime": scan, "FirstScan": True}


class SyncClass(ServiceClass):
    """A service whose stored settings hold the tasks of `tasks()`, with the global switch
    on and short loop timings."""

    accounts = [account("admin", PASSWORD)]
    timings = {"tick": 150, "failWait": 600}

    @classmethod
    def tasks(cls):
        return []

    @classmethod
    def service_json(cls, config):
        """Changes to conf/service.json before the start."""

    @classmethod
    def prepare(cls):
        cfg_path = cls.home.file("conf", "qvhub.cfg")
        with open(cfg_path, encoding="utf-8") as f:
            cfg = json.load(f)
        cfg["fileSyncConfig"] = {"index": 1, "Switch": True, "SyncMutex": {},
                                 "SyncNode": {t["Name"]: t for t in cls.tasks()}}
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"), cfg)
        path = cls.home.file("conf", "service.json")
        with open(path, encoding="utf-8") as f:
            config = json.load(f)
        config["syncTimings"] = cls.timings
        cls.service_json(config)
        cls.home.write_json(os.path.join("conf", "service.json"), config)

    def admin(self):
        b = self.browser()
        self.assertEqual(b.sign_in("admin", PASSWORD)["errCode"], 0)
        return b

    def statuses(self, b):
        return {k: v["Status"] for k, v in b.json("/api/qv/v1/file-sync")["data"].items()}

    def wait_status(self, b, name, want, timeout=120):
        seen = []

        def reached():
            seen[:] = [self.statuses(b).get(name)]
            return seen[0] == want
        try:
            wait_for(reached, timeout, f"{name} status {want!r}")
        except AssertionError:
            raise AssertionError(f"{name}: {seen[0]!r}, not {want!r}") from None


USER, DAV_PASSWORD = "dav", "Dav-Pass-4"
FILES = 10_000
# A name with a blank, "&", "#", "%" and "+": it must arrive unchanged.
ODD = "odd name &#%+.txt"


def tree(prefix):
    t = tempfile.mkdtemp(prefix=prefix)
    os.chmod(t, 0o755)
    src = os.path.join(t, "src")
    n = make_tree(src, 100, FILES // 100 - 1)
    write(os.path.join(src, "d00", ODD), b"odd")
    for i in range(n + 1, FILES):  # the rest directly in the local folder
        write(os.path.join(src, f"top{i:05}.bin"), b"t" * (i % 50))
    return t, src


def rclone(*args, timeout=300):
    return subprocess.run(["rclone", "--config", os.devnull, *args], capture_output=True,
                          text=True, timeout=timeout)

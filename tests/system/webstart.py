"""Helpers for the tests of the service's web listeners."""

import json
import os
import socket
import subprocess

from qvfixture import ServiceTestCase, free_port, wait_for, wait_for_port


def curl(url, *args, source=None):
    """(status, body) of one request by curl; source picks the local address."""
    cmd = ["curl", "-s", "-k", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}"]
    if source:
        cmd += ["--interface", source]
    out = subprocess.run(cmd + list(args) + [url], capture_output=True, text=True, timeout=60)
    body, _, status = out.stdout.rpartition("\n")
    return int(status or 0), body


def hold_port(port, host="127.0.0.1"):
    """A listening socket on the port, or None when something else holds it already."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind((host, port))
        s.listen(1)
        return s
    except OSError:
        s.close()
        return None


class WebStartCase(ServiceTestCase):
    def write_cfg(self, **admin):
        """A configuration file holding only these general settings; the rest default."""
        self.home.write_json(os.path.join("conf", "qvhub.cfg"), {"admin": admin})

    def cfg(self):
        return json.loads(self.home.read("conf", "qvhub.cfg"))

    def user_log(self):
        wait_for(lambda: os.path.exists(self.home.file("conf", "userlog.data")), 60,
                 "conf/userlog.data")
        return json.loads(self.home.read("conf", "userlog.data"))

    def start_on(self, port):
        self.home.start()
        wait_for_port(port, timeout=60, proc=self.home.proc)


__all__ = ["WebStartCase", "curl", "free_port", "hold_port", "wait_for", "wait_for_port"]

"""What the proxy tests share: one service start per class, the administrator's calls,
the user log, and the test network with its targets (skipped where no namespace can be
made)."""

import json
import os
import shutil
import socket
import tempfile
import time
import unittest

from browser import ServiceClass, account
from netns import TestNet
from qvfixture import free_port, wait_for_port
import test_oper_log  # its page_view; a module import keeps its tests out of this run

ADMIN = "Adm1n-pass"
BOB = "B0b-pass"
API = "/api/qv/v1"
PAGE = "hello through the proxy\n"
DEPLOYED_PASSWORD = "Dep-l0y:pw"  # "defaultProxyPassword" of conf/service.json


class ProxyClass(ServiceClass):
    accounts = [account("admin", ADMIN, localFilePath="/"), account("bob", BOB)]
    timings = {}  # "proxyTimings" of conf/service.json

    @classmethod
    def prepare(cls):
        config = json.loads(cls.home.read("conf", "service.json"))
        if cls.timings:
            config["proxyTimings"] = cls.timings
        config["defaultProxyPassword"] = DEPLOYED_PASSWORD
        cls.home.write_json(os.path.join("conf", "service.json"), config)

    net, www = None, None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The settings as the first start wrote them, before any test changed them.
        cls.first_cfg = json.loads(cls.home.read("conf", "qvhub.cfg"))
        cls.net, cls.no_net = None, ""
        cls.www = tempfile.mkdtemp(prefix="qvhub-www-")
        with open(os.path.join(cls.www, "page.txt"), "w", encoding="utf-8") as f:
            f.write(PAGE)
        try:
            cls.net = TestNet()
        except unittest.SkipTest as e:
            cls.no_net = str(e)

    @classmethod
    def tearDownClass(cls):
        if cls.net:
            cls.net.close()
        if cls.www:
            shutil.rmtree(cls.www, ignore_errors=True)
        super().tearDownClass()

    def setUp(self):
        self.admin = self.signed_in("admin", ADMIN)

    def need_net(self):
        if self.net is None:
            self.skipTest(self.no_net)
        return self.net

    def web_target(self):
        """(address, port) of a web server in the test network holding page.txt."""
        net = self.need_net()
        if not hasattr(type(self), "web_port"):
            type(self).web_port = free_port()
            net.target("http", self.web_port, self.www)
        return net.peer, self.web_port

    def call(self, route, **form):
        status, _, body = self.admin.post(API + route, **form)
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        return answer["errCode"], answer["errMsg"]

    def view(self, route):
        return self.admin.json(API + route)

    def user_log(self):
        rows = test_oper_log.page_view(self.admin.get("/log")[2])["rows"]
        return [(r[0], r[2], r[3]) for r in rows]

    def check_refusals(self, get_route, post_routes):
        """Who may not: a user who is no administrator, and a caller without a session
        (the sign-in page for the changes, "no login" for the API view)."""
        bob = self.signed_in("bob", BOB)
        nobody = self.browser()
        status, _, body = bob.get(API + get_route)
        self.assertEqual((status, json.loads(body)), (200, {"errCode": 1, "errMsg": "没有管理员权限"}))
        status, _, body = nobody.get(API + get_route)
        self.assertEqual((status, json.loads(body)), (200, {"errCode": 1000, "errMsg": "no login"}))
        for route in post_routes:
            status, _, body = bob.post(API + route, username="x", password="y")
            self.assertEqual((status, json.loads(body)),
                             (200, {"errCode": 1010, "errMsg": "没有管理员权限"}), route)
            status, _, body = nobody.post(API + route, username="x", password="y")
            self.assertEqual(status, 200, route)
            self.assertIn("<html", body.lower(), route)

    def restart(self):
        self.home.stop()
        self.home.start()
        wait_for_port(self.port, timeout=60, proc=self.home.proc)
        self.admin = self.signed_in("admin", ADMIN)


def hold_port(port, host="127.0.0.1"):
    """Another program's listener on the port (connections the proxy closed may still
    linger there)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(1)
    return s


def listening(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def recv_exact(s, n, timeout=10):
    s.settimeout(timeout)
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def recv_all(s, timeout=10):
    """Everything until the peer closes (or the time-out)."""
    s.settimeout(timeout)
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
    except socket.timeout:
        return out


def closed_within(s, seconds):
    """True when the peer closes the connection within the time, sending nothing more."""
    s.settimeout(seconds)
    start = time.monotonic()
    try:
        return s.recv(1) == b"" and time.monotonic() - start <= seconds
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True

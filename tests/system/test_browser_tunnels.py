"""Tunnels, P2P, the forward proxies and the port forwarder in headless Chromium, page and
view alike, on one installation that runs its own relay registry and mapping server and
selects itself. The tunnel server, the P2P rendezvous server, the proxies and the
forwarder are all started from the browser; a loopback HTTP server is the target and curl
the visitor. The proxies reach no local address: their target is a web server in a network
namespace of the test's own (the proxy curls are left out where none can be made)."""

import http.server
import os
import shutil
import tempfile
import threading
import unittest

from browsertest import find_node, run_browser_script
from netns import TestNet
from qvfixture import free_port
from relaypair import ADMIN_PASSWORD, Installation, join_own_relay

# Markup in the names and remarks a user types: it must stay text.
EVIL = "<img src=x onerror=window.__x=1></script>"
TARGET_BODY = b"tunnel target says hello\n"


class Target(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(TARGET_BODY)))
        self.end_headers()
        self.wfile.write(TARGET_BODY)

    def log_message(self, *_):
        pass


class TunnelPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = find_node()
        cls.target = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Target)
        threading.Thread(target=cls.target.serve_forever, daemon=True).start()
        cls.www = tempfile.mkdtemp(prefix="qvhub-www-")
        with open(os.path.join(cls.www, "page.txt"), "wb") as f:
            f.write(TARGET_BODY)
        cls.net, cls.proxy_target = None, None
        try:
            cls.net = TestNet()
            port = free_port()
            cls.net.target("http", port, cls.www)
            cls.proxy_target = f"http://{cls.net.peer}:{port}/page.txt"
        except unittest.SkipTest as e:
            print(f"proxy curls left out: {e}")
        cls.a = Installation("A", log_level="info")
        try:
            cls.a.start()
            cls.a_name = join_own_relay(cls.a, free_port(), free_port())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.a.remove()
        cls.target.shutdown()
        cls.target.server_close()
        if cls.net:
            cls.net.close()
        shutil.rmtree(cls.www, ignore_errors=True)

    def test_pages_and_views(self):
        ports = {k: free_port() for k in ("tunnel", "tunnelMap", "p2p", "socks", "http",
                                           "fwd1", "fwd2", "listen")}
        run_browser_script(self, self.node, "tunnels.mjs", self.a.base,
                           lambda: self.a.home.output()[-4000:], 500,
                           password=ADMIN_PASSWORD, aName=self.a_name, evil=EVIL,
                           targetPort=self.target.server_address[1], ports=ports,
                           proxyTarget=self.proxy_target,
                           body=TARGET_BODY.decode())


if __name__ == "__main__":
    unittest.main()

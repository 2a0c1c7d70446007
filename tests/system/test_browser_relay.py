"""The relay server and port mapping pages and views in headless Chromium, against two
installations joined through A's own relay registry: start and select A's mapping server
with a remark and a second password, map a loopback HTTP target and fetch it with curl."""

import http.server
import threading
import unittest

from browsertest import find_node, run_browser_script
from qvfixture import free_port, wait_for
from relaypair import ADMIN_PASSWORD, REG_TOKEN, RelayPair

# B's remark, as A's registry hands it to A's pages: markup that must stay text.
EVIL = "<img src=x onerror=window.__x=1></script><script>window.__x=2</script>"
TARGET_BODY = b"relay target says hello\n"


class Target(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(TARGET_BODY)))
        self.end_headers()
        self.wfile.write(TARGET_BODY)

    def log_message(self, *_):
        pass


class RelayPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = find_node()
        cls.target = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Target)
        threading.Thread(target=cls.target.serve_forever, daemon=True).start()
        cls.pair = RelayPair(log_level="info")
        try:
            b = cls.pair.b
            form = {"ip": "127.0.0.1", "token": "bT0ken55", "port": str(free_port()),
                    "maxConnectNum": "5", "remark": EVIL, "secondToken": ""}
            wait_for(lambda: b.call("/update-local-server", **form) == (0, "success"), 30,
                     "B's remark accepted")
            # The pages list running servers open to all: B's runs with global on.
            b.must("/start-qvs", **{"global": "on"})
            wait_for(lambda: any(r["Name"] == cls.pair.b_name and r["Remark"] == EVIL
                                 for r in cls.pair.a.servers("notall")["data"] or []),
                     30, "B's remark listed at A")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "pair", None):
            cls.pair.remove()
        cls.target.shutdown()
        cls.target.server_close()

    def run_script(self, script, **args):
        a = self.pair.a
        return run_browser_script(self, self.node, script, a.base,
                                  lambda: a.home.output()[-4000:], 400, **args)

    def test_pages_and_views(self):
        self.run_script("relay.mjs", password=ADMIN_PASSWORD, aName=self.pair.a_name,
                        bName=self.pair.b_name, evil=EVIL, qvsPort=self.pair.qvs_port,
                        targetPort=self.target.server_address[1],
                        mappingPorts=[free_port(), free_port(), free_port()],
                        body=TARGET_BODY.decode(), regPort=self.pair.reg_port, regToken=REG_TOKEN)


if __name__ == "__main__":
    unittest.main()

"""Two installations through the web API only: A relays for itself and for B; outside users
reach both installations' targets through A's public ports."""

import http.server
import json
import os
import subprocess
import threading
import unittest

from qvfixture import wait_for
from relaypair import API, QVS_TOKEN, REG_TOKEN, RelayPair
from webstart import curl

UNSTOPPED = "unstopped services, use 'qvcli service --stop --all'"
OFFICIAL_KEY = "Zq7Wm4Lp9Xr2"  # the registry's default key for its official list


class Target:
    """A loopback HTTP server: GET answers its label, POST echoes the body."""

    def __init__(self, label):
        label_bytes = label.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.reply(label_bytes)

            def do_POST(self):
                self.reply(self.rfile.read(int(self.headers["Content-Length"])))

            def reply(self, body):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def socat_post(port, payload):
    """The body of a POST sent by socat as raw bytes."""
    request = (f"POST /echo HTTP/1.0\r\nHost: x\r\nContent-Length: {len(payload)}\r\n\r\n"
               .encode() + payload)
    # shut-none: the pipe ends a connection at the first end of input either way.
    out = subprocess.run(["socat", "-t", "5", "-", f"TCP:127.0.0.1:{port},shut-none"],
                         input=request,
                         capture_output=True, timeout=30)
    _, _, body = out.stdout.partition(b"\r\n\r\n")
    return body


class RelayEndToEnd(unittest.TestCase):
    registry_keys = set()

    @classmethod
    def setUpClass(cls):
        cls.ta = Target("target of A")
        cls.tb = Target("target of B")
        try:
            cls.pair = RelayPair()
        except BaseException:
            cls.ta.close()
            cls.tb.close()
            raise
        cls.a, cls.b = cls.pair.a, cls.pair.b

    @classmethod
    def tearDownClass(cls):
        cls.pair.remove()
        cls.ta.close()
        cls.tb.close()

    def registry(self, path, query="", form=None):
        url = f"http://127.0.0.1:{self.pair.reg_port}/api/v1{path}?token={REG_TOKEN}&{query}"
        args = []
        for k, v in (form or {}).items():
            args += ["--data-urlencode", f"{k}={v}"]
        status, body = curl(url, *args, source="127.0.0.2")
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_1_both_reach_their_targets_through_a(self):
        a_pub = self.a.publish("ma", self.ta.port)
        b_pub = self.b.publish("mb", self.tb.port)
        self.assertNotEqual(a_pub, b_pub)
        for port, label in ((a_pub, b"target of A"), (b_pub, b"target of B")):
            with self.subTest(port=port):
                status, body = curl(f"http://127.0.0.1:{port}/")
                self.assertEqual((status, body.encode()), (200, label))
                payload = os.urandom(300_000)
                self.assertEqual(socat_post(port, payload), payload)
        # Several outside users at once share B's published port.
        results = []

        def fetch():
            results.append(curl(f"http://127.0.0.1:{b_pub}/"))

        threads = [threading.Thread(target=fetch) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, [(200, "target of B")] * 6)
        self.__class__.b_pub = b_pub

    def test_2_server_rows_in_their_order(self):
        # An official server and two others registered at A by a third address.
        j = self.registry("/official-ip",
                          query=f"officialIP=10.9.9.8&name=offRelay&keys={OFFICIAL_KEY}&flag=on")
        self.assertEqual(j["errCode"], 0, j)
        for name, ip in (("zeta", "10.9.9.9"), ("offRelay1", "10.9.9.8"), ("alpha", "10.9.9.9")):
            j = self.registry("/create-client-service", form={
                "name": name, "ipAddr": ip, "port": "7000", "privToken": "othertok1",
                "maxConnectNum": "5", "global": "on", "os": "linux", "token": REG_TOKEN})
            self.assertEqual(j["errCode"], 0, j)
            self.registry_keys.add(j["errMsg"])  # the key the registry handed out
        j = self.b.servers()
        self.assertTrue(j["dataFlag"], j)
        self.assertEqual(j["errMsg"], self.pair.a_name)
        names = [r["Name"] for r in j["data"]]
        self.assertEqual(names, [self.pair.a_name, self.pair.b_name, "offRelay1", "alpha",
                                 "zeta"])
        self.assertEqual([r["SelectStatus"] for r in j["data"]],
                         [True, False, False, False, False])
        self.assertTrue(j["data"][2]["IsBelong"])
        # A sees itself selected and B as another server.
        names = [r["Name"] for r in self.a.servers()["data"]]
        self.assertEqual(names, [self.pair.a_name, "offRelay1",
                                 *sorted([self.pair.b_name, "alpha", "zeta"])])

    def test_3_unselect_waits_for_stop_all(self):
        self.assertEqual(self.b.call("/unselect-server"), (1, UNSTOPPED))
        self.assertEqual(self.b.cfg()["target"]["name"], self.pair.a_name)
        self.assertEqual(self.b.call(API + "/stop-mapping", flag="on"), (0, "success"))
        wait_for(lambda: self.b.mappings()["mb"]["result"] == "not connect", 20,
                 "B's mapping stopped")
        self.assertEqual(self.b.call("/unselect-server"), (0, "success"))
        self.assertEqual(self.b.cfg()["target"]["name"], "")
        self.assertEqual(self.b.call("/unselect-server"), (1, "not choose server"))
        # A's own mapping still runs.
        self.assertEqual(self.a.mappings()["ma"]["result"][:7], "success")

    def test_4_no_secret_in_logs(self):
        self.assertTrue(self.registry_keys)
        secrets = {REG_TOKEN, QVS_TOKEN, OFFICIAL_KEY, "othertok1", *self.registry_keys}
        for inst in (self.a, self.b):
            text = inst.logs()
            self.assertRegex(text, r"\] \[D\] ", inst.label)  # the run did log at debug
            for secret in secrets:
                self.assertNotIn(secret, text, (inst.label, secret))
            self.assertNotRegex(text, r"auth_key[\"'=: ]+[\"']?[0-9A-Za-z]", inst.label)
            self.assertNotRegex(text, r"[?&](ks|keys|token)=[^&\s]", inst.label)


if __name__ == "__main__":
    unittest.main()

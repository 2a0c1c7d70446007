"""The local tunnel: installation A with a service id runs the local-tunnel relay on 9960,
installation B (managementHost 127.0.0.1) publishes its web interface through it. Without
a service id the relay stays off. The client always dials 9960, so these tests run alone."""

import json
import os
import re
import socket
import subprocess
import threading
import time
import unittest

from browser import ServiceClass, account
from qvfixture import ProgramDir, free_port, wait_for, wait_for_port
from relaypair import ADMIN_PASSWORD, API, Installation

LOCAL_PORT = 9960
USER_PASSWORD = "User-pass1"
SERVICE_ID = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config><id>qv-0001-test</id></config>\n"


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def add_to_cfg(home, **sections):
    path = os.path.join("conf", "qvhub.cfg")
    cfg = json.loads(home.read(*path.split(os.sep)))
    cfg.update(sections)
    home.write_json(path, cfg)


class LocalTunnelWithoutId(ServiceClass):
    """No conf/qvhub.xml: nothing listens on 9960 even with the switch on."""

    accounts = [account("admin", ADMIN_PASSWORD), account("user1", USER_PASSWORD)]
    xml = None

    @classmethod
    def prepare(cls):
        add_to_cfg(cls.home, localTunnelServer={"index": 1, "listenPort": LOCAL_PORT,
                                                "switch": True})
        if cls.xml is not None:
            with open(cls.home.file("conf", "qvhub.xml"), "w", encoding="utf-8") as f:
                f.write(cls.xml)

    def test_no_relay_and_its_routes_refuse(self):
        wait_for(lambda: "get xml id error" in self.home.service_log(), 30, "the id read")
        self.assertFalse(listening(LOCAL_PORT))
        admin = self.signed_in("admin", ADMIN_PASSWORD)
        user = self.signed_in("user1", USER_PASSWORD)
        for browser, expected in ((admin, "获取唯一码失败"), (user, "没有管理员权限")):
            j = browser.json(API + "/local-tunnel-server")
            self.assertEqual((j["errCode"], j["errMsg"]), (1, expected))
            for route, form in (("/update-local-tunnel-server", {"officialPort": "9960"}),
                                ("/stop-local-tunnel-server", {})):
                status, _, body = browser.post(API + route, **form)
                self.assertEqual(status, 200)
                j = json.loads(body)
                self.assertEqual((j["errCode"], j["errMsg"]), (1, expected), route)
        self.assertFalse(listening(LOCAL_PORT))

    def test_first_start_of_the_client(self):
        admin = self.signed_in("admin", ADMIN_PASSWORD)
        j = admin.json(API + "/local-tunnel-client")
        self.assertEqual(j["errCode"], 0, j)
        rows = [(m["name"], m["id"], m["switch"], m["status"], m["targetPort"])
                for m in j["data"]["tunnelMappingPort"]]
        self.assertEqual(rows, [("http web", 1, False, "未开启", self.port),
                                ("https web", 2, False, "未开启", 8886)])
        self.assertEqual(j["data"]["officialPort"], LOCAL_PORT)
        self.assertEqual(len(j["data"]["controlToken"]), 20)
        status, _, body = admin.post(API + "/update-local-tunnel-client", token="other")
        self.assertEqual(json.loads(body)["errMsg"], "please stop service")
        # Nothing answers on 9960 here: the attempt fails, towards the configured address.
        wait_for(lambda: admin.json(API + "/local-tunnel-client")["data"]["status"] == "连接服务端失败",
                 15, "the failed attempt")
        self.assertEqual(admin.json(API + "/local-tunnel-client")["connectServerIP"], "127.0.0.1")


class LocalTunnelEmptyId(LocalTunnelWithoutId):
    """An <id> element without text counts as no id."""

    xml = "<config><id></id></config>\n"


class ScriptedRelay:
    """Listens on 9960 of a loopback address of its own, which only the service under test
    dials (every other installation dials 127.0.0.1), and keeps each handshake object read."""

    def __init__(self, address):
        self.received = []
        self.listener = socket.create_server((address, LOCAL_PORT))
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                data = b""
                try:
                    while data.count(b"}") == 0:
                        chunk = conn.recv(1024)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
                self.received.append(data)

    def tokens(self):
        return [json.loads(d)["controlToken"] for d in self.received]

    def close(self):
        # A thread waiting in accept keeps the socket bound past close; shutdown wakes it.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


RELAY_ADDRESS = "127.0.0.3"


class LocalTunnelHandshake(ServiceClass):
    """A scripted relay on 9960 reads the client's handshake object."""

    accounts = [account("admin", ADMIN_PASSWORD)]

    @classmethod
    def prepare(cls):
        cls.home.set_endpoints(managementHost=RELAY_ADDRESS, managementHostFallback=RELAY_ADDRESS)
        cls.relay = ScriptedRelay(RELAY_ADDRESS)
        cls.received = cls.relay.received

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()
        super().tearDownClass()

    def test_seven_keys_in_order(self):
        wait_for(lambda: self.received, 30, "the handshake")
        pairs = json.loads(self.received[0], object_pairs_hook=list)
        self.assertEqual([k for k, _ in pairs], ["bindUsername", "controlToken", "kernelArch",
                                                 "osType", "platform", "token", "version"])
        values = dict(pairs)
        self.assertTrue(all(isinstance(v, str) for v in values.values()))
        self.assertEqual(values["bindUsername"], "")
        self.assertEqual(values["token"], "qorvemb")
        self.assertEqual(values["version"], "v4.0.3")
        self.assertEqual(values["platform"].count("|"), 2)
        stored = json.loads(self.home.read("conf", "qvhub.cfg"))["localTunnelClient"]
        self.assertEqual(values["controlToken"], stored["controlToken"])


class LocalTunnelTokenKept(unittest.TestCase):
    """The control token in the handshake is the stored one, and a restart keeps it."""

    def test_token_sent_is_stored_and_kept(self):
        cases = [
            ("first start", None),
            ("a stored record without a token",
             {"index": 1, "switch": True, "token": "qorvemb", "controlToken": "",
              "officialAddr": RELAY_ADDRESS, "officialPort": LOCAL_PORT}),
        ]
        for label, record in cases:
            with self.subTest(label):
                home = ProgramDir()
                relay = ScriptedRelay(RELAY_ADDRESS)
                try:
                    self.check_kept(home, relay, record)
                finally:
                    relay.close()
                    home.remove()

    def check_kept(self, home, relay, record):
        port = free_port()
        cfg = {"admin": {"username": "admin", "webPort": port, "webdavSwitch": False,
                         "loAuthLogin": False},
               "user": [account("admin", ADMIN_PASSWORD)]}
        if record is not None:
            cfg["localTunnelClient"] = record
        home.write_json(os.path.join("conf", "qvhub.cfg"), cfg)
        home.set_endpoints(managementHost=RELAY_ADDRESS, managementHostFallback=RELAY_ADDRESS)

        def stored():
            return json.loads(home.read("conf", "qvhub.cfg"))["localTunnelClient"]["controlToken"]

        for start in (1, 2):
            home.start()
            wait_for_port(port, timeout=60, proc=home.proc)
            wait_for(lambda: len(relay.received) >= start, 60, f"handshake {start}")
            self.assertEqual(len(relay.tokens()[-1]), 20)
            self.assertEqual(relay.tokens()[-1], stored(), f"start {start}")
            home.stop()
        first, second = relay.tokens()[:2]
        self.assertEqual(first, second)


def http_exchange(port, *requests, timeout=10):
    """Sends each request on one connection after the previous answer; the bytes read after
    each, and whether the relay closed at the end."""
    answers = []
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        closed = False
        for r in requests:
            s.sendall(r)
            data = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except (ConnectionResetError, socket.timeout):
                    chunk = b""
                if not chunk:
                    closed = True
                    break
                data += chunk
                head, sep, body = data.partition(b"\r\n\r\n")
                m = re.search(rb"(?i)content-length:\s*(\d+)", head)
                if sep and m and len(body) >= int(m.group(1)):
                    break
                if sep and re.search(rb"(?i)transfer-encoding:\s*chunked", head) and \
                        body.endswith(b"0\r\n\r\n"):
                    break
            answers.append(data)
            if closed:
                break
        return answers, closed


def get(path):
    return f"GET {path} HTTP/1.1\r\nHost: relay\r\n\r\n".encode()


class LocalTunnelEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.a = Installation("A")
        cls.b = Installation("B")
        try:
            with open(cls.a.home.file("conf", "qvhub.xml"), "w", encoding="utf-8") as f:
                f.write(SERVICE_ID)
            add_to_cfg(cls.b.home, admin={**json.loads(cls.b.home.read("conf", "qvhub.cfg"))["admin"],
                                          "loAuthLogin": True})
            cls.a.start()
            cls.refusals = {p: cls.a.call(API + "/update-local-tunnel-server", officialPort=p)
                            for p in ("0", "65535", "00")}
            cls.a.must(API + "/update-local-tunnel-server", officialPort=str(LOCAL_PORT))
            cls.b.start()
            cls.public = cls.switch_on("http web", cls.b.port)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.b.remove()
        cls.a.remove()

    @classmethod
    def mappings(cls):
        j = cls.b.json(API + "/local-tunnel-client")
        assert j["errCode"] == 0, j
        return {m["name"]: m for m in j["data"]["tunnelMappingPort"]}

    @classmethod
    def switch_on(cls, name, target_port, protocol="tcp"):
        cls.b.must(API + "/update-local-tunnel-mapping", name=name, targetIP="127.0.0.1",
                   targetPort=str(target_port), mappingPort="0", protocol=protocol)
        found = []

        def running():
            m = re.fullmatch(r"映射成功\(端口号为:(\d+)\)", cls.mappings()[name]["status"])
            if m:
                found.append(int(m.group(1)))
            return bool(m)

        wait_for(running, 45, f"{name} published")
        return found[-1]

    def pool(self):
        j = self.a.json(API + "/local-tunnel-server")
        self.assertEqual(j["errCode"], 0, j)
        return j["data"]["ControlPool"]

    def b_record(self):
        token = json.loads(self.b.home.read("conf", "qvhub.cfg"))["localTunnelClient"]["controlToken"]
        records = [r for r in self.pool().values()
                   if any(i["ConnectPort"] == self.b.port for i in r["ControlInfo"])]
        return token, records

    def test_port_refusals(self):
        self.assertEqual(self.refusals["0"], (1, "Listen local tunnel tcp server failed, port err"))
        self.assertEqual(self.refusals["65535"], (1, "Listen local tunnel tcp server failed, port err"))
        self.assertEqual(self.refusals["00"], (1, "invalid(00)"))

    def test_start_page_through_the_relay_without_loopback_sign_in(self):
        direct = subprocess.run(["curl", "-s", f"http://127.0.0.1:{self.b.port}/"],
                                capture_output=True, timeout=30).stdout
        relayed = subprocess.run(["curl", "-s", f"http://127.0.0.1:{self.public}/"],
                                 capture_output=True, timeout=30).stdout
        self.assertTrue(relayed)
        self.assertEqual(relayed, direct)
        route = "/api/qv/v1/local-tunnel-client"
        # Straight from loopback B signs the caller in; through the relay it does not.
        mine = json.loads(subprocess.run(["curl", "-s", f"http://127.0.0.1:{self.b.port}{route}"],
                                         capture_output=True, timeout=30).stdout)
        self.assertEqual(mine["errCode"], 0)
        theirs = json.loads(subprocess.run(["curl", "-s", f"http://127.0.0.1:{self.public}{route}"],
                                           capture_output=True, timeout=30).stdout)
        self.assertEqual(theirs["errCode"], 1000)

    def test_blocked_paths(self):
        cases = [
            ([get("/file-list")], "/file-list"),
            ([get("/file-list/")], "/file-list/"),
            ([get("/upload/a/b")], "/upload/a/b"),
            ([get("/"), get("/file-list")], "/file-list"),  # the second request of a connection
        ]
        for requests, url in cases:
            answers, closed = http_exchange(self.public, *requests)
            self.assertEqual(len(answers), len(requests), url)
            self.assertTrue(answers[-1].startswith(b"HTTP/1.1 403 Forbidden\r\n"), answers[-1][:80])
            self.assertIn(f"Request blocked: {url} not allowed".encode(), answers[-1])
            self.assertTrue(closed, url)
            for earlier in answers[:-1]:
                self.assertNotIn(b"Request blocked", earlier)
        for path in ("/file-listing", "/uploads", "/file-list?x=1"):
            answers, _ = http_exchange(self.public, get(path))
            self.assertTrue(answers[0].startswith(b"HTTP/1.1 "), path)
            self.assertNotIn(b"Request blocked", answers[0], path)

    def test_tls_is_answered_by_the_relay(self):
        request = b"GET /a?user=admin&token=s3cretvalue HTTP/1.1\r\nHost: x\r\n\r\n"
        done = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.public}",
                               "-servername", "x", "-ign_eof"],
                              input=request, capture_output=True, timeout=60)
        out = done.stdout.decode("utf-8", "replace")
        self.assertIn("-----BEGIN CERTIFICATE-----", out)
        pem = out[out.index("-----BEGIN CERTIFICATE-----"):out.index("-----END CERTIFICATE-----") + 25]
        cert = subprocess.run(["openssl", "x509", "-noout", "-subject", "-startdate", "-enddate",
                               "-ext", "subjectAltName"], input=pem.encode(), capture_output=True,
                              timeout=30).stdout.decode()
        self.assertIn("CN = proxy-certificate", cert)
        self.assertNotIn("Subject Alternative Name", cert)
        dates = dict(line.split("=", 1) for line in cert.splitlines() if "After" in line or "Before" in line)
        fmt = "%b %d %H:%M:%S %Y GMT"
        span = (time.mktime(time.strptime(" ".join(dates["notAfter"].split()), fmt)) -
                time.mktime(time.strptime(" ".join(dates["notBefore"].split()), fmt)))
        self.assertEqual(span, 365 * 24 * 3600)
        wait_for(lambda: "HTTPS请求完整URL" in self.a.home.output(), 10, "the printed URL")
        printed = self.a.home.output()
        self.assertIn("客户端请求的SNI: x\n", printed)
        self.assertIn("HTTPS请求完整URL: https://x/a?user=*****&token=***********\n", printed)
        self.assertNotIn("s3cretvalue", printed)
        self.assertNotIn("s3cretvalue", self.a.logs())
        # TLS 1.1 and below are refused.
        old = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{self.public}",
                              "-tls1_1"], input=b"", capture_output=True, timeout=60)
        self.assertNotEqual(old.returncode, 0)

    def test_pool(self):
        token, records = self.b_record()
        self.assertEqual(len(records), 1)
        record = records[0]
        self.assertNotIn(token, json.dumps(self.a.json(API + "/local-tunnel-server")))
        self.assertEqual(record["ControlToken"], "*" * len(token))
        self.assertNotIn(token, self.a.logs())
        first_conn, first_time = record["LocalConn"], record["CreateTime"]
        # A UDP mapping's entry stays after its close; a TCP one's goes.
        udp = self.switch_on("https web", 8886, protocol="udp")
        self.b.must(API + "/stop-local-tunnel-mapping", name="https web")
        tcp_port = self.switch_on("https web", 8886)
        self.b.must(API + "/stop-local-tunnel-mapping", name="https web")

        def entries():
            return [(i["ListenPort"], i["Protocol"]) for r in self.b_record()[1] for i in r["ControlInfo"]]

        wait_for(lambda: (tcp_port, 0) not in entries(), 15, "the TCP entry removed")
        self.assertIn((udp, 1), entries())
        self.assertIn((self.public, 0), entries())
        # A reconnect with the same control key keeps the first record.
        self.b.must(API + "/stop-local-tunnel-client")
        self.b.must(API + "/update-local-tunnel-client", token="qorvemb")
        wait_for(lambda: self.mappings()["http web"]["status"].startswith("映射成功"), 45,
                 "http web again")
        type(self).public = int(re.search(r"(\d+)", self.mappings()["http web"]["status"]).group(1))
        _, records = self.b_record()
        self.assertEqual(len(records), 1)
        self.assertEqual((records[0]["LocalConn"], records[0]["CreateTime"]), (first_conn, first_time))
        new_entries = [i for i in records[0]["ControlInfo"] if i["ListenPort"] == self.public]
        self.assertTrue(new_entries)
        self.assertNotEqual(new_entries[-1]["LocalConn"], first_conn)


if __name__ == "__main__":
    unittest.main()

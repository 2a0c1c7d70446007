"""The tunnel client end to end: installation A runs its registry and the tunnel server,
installation B selects A and publishes its loopback services through A's public ports,
all set up through the web API. Visitors are curl, socat and plain sockets on loopback."""

import json
import os
import re
import select
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from qvfixture import end_group, free_port, start_group, wait_for, wait_for_port
from relaypair import API, RelayPair

TOKEN = "qorvemb"  # A's default template


def udp_echo_server(port):
    """One socket answering every datagram to its sender; one thread."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))

    def serve():
        while True:
            try:
                data, sender = s.recvfrom(65536)
                s.sendto(data, sender)
            except OSError:
                return

    threading.Thread(target=serve, daemon=True).start()
    return s


def udp_round_trip(port, data):
    """The answer to `data` sent from a new source; tries ten times (the target may not
    be bound yet)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(1)
        for _ in range(10):
            s.sendto(data, ("127.0.0.1", port))
            try:
                return s.recv(2048)
            except socket.timeout:
                continue
    return None


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def closing_http_server(port):
    """An HTTP/1.0 server whose answer has no length and ends by closing; one thread."""
    listener = socket.create_server(("127.0.0.1", port))

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + b"closing body\n" * 100)

    threading.Thread(target=serve, daemon=True).start()
    return listener


class TunnelClientEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pair = RelayPair()
        try:
            cls.join()
        except BaseException:
            cls.pair.remove()
            raise

    @classmethod
    def join(cls):
        a, b = cls.pair.a, cls.pair.b
        # B switched on while A has no tunnel server yet, then with no relay at all.
        b.must(API + "/update-tunnel-client", token=TOKEN)
        wait_for(lambda: cls.tips() == "选择的服务端不支持该功能", 10, "unsupported relay")
        b.must("/unselect-server")
        wait_for(lambda: cls.tips() == "未选择服务器", 10, "no relay")
        cls.tunnel_port = free_port()
        a.must(API + "/update-tunnel-server", listenPort=str(cls.tunnel_port))

        def reported():
            rows = b.servers()["data"] or []
            return any(r["Name"] == cls.pair.a_name and r["TunnelServerPort"] == cls.tunnel_port
                       for r in rows)

        wait_for(reported, 30, "A's tunnel port at the data centre")
        b.must("/select-server", name=cls.pair.a_name)
        wait_for(lambda: cls.tips() == "连接服务端成功", 15, "B connected to A")

    @classmethod
    def tearDownClass(cls):
        cls.pair.remove()

    @classmethod
    def listing(cls):
        j = cls.pair.b.json(API + "/tunnel-client")
        assert j["errCode"] == 0, j
        return j

    @classmethod
    def tips(cls):
        return cls.listing()["clientTunnel"]["TunnelTips"]

    def mapping(self, name):
        rows = self.listing()["data"]["tunnelMappingPort"] or []
        return next((m for m in rows if m["name"] == name), None)

    def publish(self, name, target_port, protocol="tcp"):
        """Adds a mapping on B; A's public port once it listens. A port that another test
        took meanwhile fails to listen: the mapping is stopped and asked for with another."""
        kind = socket.SOCK_DGRAM if protocol == "udp" else socket.SOCK_STREAM
        route = "/add-tunnel-mapping"
        for _ in range(3):
            port = free_port(kind)
            while not 10000 <= port <= 60000:  # the default template's port scope
                port = free_port(kind)
            self.assertEqual(self.pair.b.call(API + route, name=name, targetIP="127.0.0.1",
                                              targetPort=str(target_port), mappingPort=str(port),
                                              protocol=protocol), (0, "success"))
            text = f"映射成功(端口号为:{port})"
            status = lambda: (self.mapping(name) or {}).get("status", "")
            wait_for(lambda: status() == text or status().startswith("映射失败"), 15,
                     f"{name} published: {status()}")
            if status() == text:
                self.assertEqual(self.mapping(name)["realPort"], port)
                return port
            self.assertEqual(self.pair.b.call(API + "/stop-tunnel-mapping", name=name), (0, "success"))
            route = "/update-tunnel-mapping"
        self.fail(f"{name}: no public port")

    def test_1_listing_texts(self):
        j = self.listing()
        t = j["clientTunnel"]
        self.assertEqual((t["Token"], t["TunnelSwitch"]), (TOKEN, True))
        self.assertEqual((t["UploadSpeed"], t["DownloadSpeed"]), ("1.0MB/s", "1.0MB/s"))
        self.assertEqual((t["MappingNum"], t["TotalConnectNum"]), ("10", "100"))
        name = self.pair.a_name.encode()[:11].decode() if len(self.pair.a_name) >= 12 else self.pair.a_name
        self.assertEqual(j["ipAddr"], f"{name}(127.0.0.1:{self.tunnel_port})")
        self.assertTrue(j["flagChooseServer"])
        self.assertTrue(j["data"]["switch"])
        status, _, body = self.pair.b.admin.get("/tunnel-client/x")  # the page route
        self.assertEqual(status, 200)
        self.assertIn("连接服务端成功", body)

    def test_2_http_and_closing_answers_through_a(self):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "hello.txt"), "wb") as f:
                f.write(b"x" * 200000)
            target = free_port()
            http = subprocess.Popen(["python3", "-m", "http.server", "--bind", "127.0.0.1", str(target)],
                                    cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(http.wait)
            self.addCleanup(http.terminate)
            wait_for_port(target)
            public = self.publish("web", target)
            out = subprocess.run(["curl", "-sf", "--max-time", "20",
                                  f"http://127.0.0.1:{public}/hello.txt"], capture_output=True)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout, b"x" * 200000)
        closing = free_port()
        listener = closing_http_server(closing)
        self.addCleanup(listener.close)
        public = self.publish("closing", closing)
        # No length: curl returns only because the end of the target reaches it.
        out = subprocess.run(["curl", "-s", "--max-time", "10", f"http://127.0.0.1:{public}/"],
                             capture_output=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, b"closing body\n" * 100)

    def test_3_udp_echo(self):
        target = free_port(socket.SOCK_DGRAM)
        echo = start_group(["socat", f"UDP4-RECVFROM:{target},bind=127.0.0.1,fork", "PIPE"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(end_group, echo)
        public = self.publish("echo", target, "udp")
        self.assertEqual(udp_round_trip(public, b"ping over the tunnel"), b"ping over the tunnel")

    def test_4_operations(self):
        b = self.pair.b
        target = free_port()
        public = self.publish("ops", target)
        form = dict(name="ops", targetIP="127.0.0.1", targetPort=str(target), mappingPort="0",
                    protocol="tcp")
        self.assertEqual(b.call(API + "/add-tunnel-mapping", **form), (1, "已存在:ops"))
        self.assertEqual(b.call(API + "/update-tunnel-mapping", **form), (1, "请停止后更新"))
        self.assertEqual(b.call(API + "/update-tunnel-mapping", **{**form, "name": "nope"}),
                         (1, "未找到:nope"))
        self.assertEqual(b.call(API + "/stop-tunnel-mapping", name="nope"), (1, "未找到:nope"))
        self.assertEqual(b.call(API + "/delete-tunnel-mapping", name="nope"), (1, "未找到:nope"))
        self.assertEqual(b.call(API + "/stop-tunnel-mapping", name="ops", flag="on"),
                         (1, "name and all choose one setting error"))
        self.assertEqual(b.call(API + "/stop-tunnel-mapping"),
                         (1, "name and all choose one setting error"))
        for bad, message in (("00", "invalid(00)"), ("0 ", "illegal symbol(0 )")):
            self.assertEqual(b.call(API + "/add-tunnel-mapping", **{**form, "name": "x", "mappingPort": bad}),
                             (1, message))
        # The stop tells A the real port: A closes it.
        self.assertEqual(b.call(API + "/stop-tunnel-mapping", name="ops"), (0, "success"))
        self.assertEqual(self.mapping("ops")["status"], "已停止")

        def closed():
            try:
                socket.create_connection(("127.0.0.1", public), timeout=1).close()
                return False
            except OSError:
                return True

        wait_for(closed, 10, "A closed the stopped mapping's port")
        # Stop all: every switched-on mapping stops.
        self.publish("ops2", target)
        self.assertEqual(b.call(API + "/stop-tunnel-mapping", flag="on"), (0, "success"))
        rows = self.listing()["data"]["tunnelMappingPort"]
        self.assertTrue(rows)
        self.assertFalse(any(m["switch"] for m in rows), rows)
        self.assertEqual(b.call(API + "/delete-tunnel-mapping", name="ops2"), (0, "success"))
        self.assertIsNone(self.mapping("ops2"))
        self.assertIn("restart all tunnel mapping success", b.logs())

    def test_5_own_web_port_is_no_loopback_sign_in(self):
        b = self.pair.b
        b.must("/start-loAuthLogin")
        self.addCleanup(b.must, "/stop-loAuthLogin")
        path = API + "/tunnel-client"
        direct = subprocess.run(["curl", "-s", "--max-time", "10", f"http://127.0.0.1:{b.port}{path}"],
                                capture_output=True)
        self.assertEqual(json.loads(direct.stdout)["errCode"], 0)  # loopback sign-in applies
        public = self.publish("self", b.port)
        via = subprocess.run(["curl", "-s", "--max-time", "10", f"http://127.0.0.1:{public}{path}"],
                             capture_output=True)
        self.assertEqual(json.loads(via.stdout)["errCode"], 1000, via.stdout)

    def test_6_wrong_token(self):
        b = self.pair.b
        target = free_port()
        self.publish("tok", target)
        b.must(API + "/stop-tunnel-client")
        self.assertEqual(self.tips(), "与服务端连接已断开")
        b.must(API + "/update-tunnel-client", token="wrong-token")
        wait_for(lambda: self.tips() == "密钥错误", 15, "token refused")
        self.assertEqual(self.mapping("tok")["status"], "密钥错误")
        b.must(API + "/update-tunnel-client", token=TOKEN)
        wait_for(lambda: self.tips() == "连接服务端成功", 15, "connected again")
        wait_for(lambda: re.fullmatch(r"映射成功\(端口号为:\d+\)", self.mapping("tok")["status"]), 15,
                 "mapping back")

    def test_7_udp_source_flood_leaves_descriptors_and_web_port(self):
        b = self.pair.b
        target = free_port(socket.SOCK_DGRAM)
        echo = udp_echo_server(target)
        self.addCleanup(echo.close)
        public = self.publish("flood", target, "udp")
        pid = b.home.proc.pid
        before = descriptors(pid)
        answered = 0
        for batch in range(30):  # 6000 new source ports, 200 at a time, each answered once
            sources = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(200)]
            try:
                for s in sources:
                    s.sendto(b"new source", ("127.0.0.1", public))
                waiting, deadline = set(sources), time.monotonic() + 5
                while waiting and time.monotonic() < deadline:
                    ready, _, _ = select.select(list(waiting), [], [], 0.5)
                    for s in ready:
                        s.recv(100)
                        waiting.discard(s)
                        answered += 1
            finally:
                for s in sources:
                    s.close()
            if batch % 5 == 0:
                self.assertEqual(b.json(API + "/tunnel-client")["errCode"], 0)
        self.assertGreater(answered, 5000)
        time.sleep(1)
        self.assertEqual(b.json(API + "/tunnel-client")["errCode"], 0)
        # Without a cap every source holds a socket on B until it idles out (120 s).
        self.assertLess(descriptors(pid) - before, 2048 + 300)
        self.assertEqual(udp_round_trip(public, b"still served"), b"still served")

    def test_8_a_visitor_that_stops_reading_blocks_nobody(self):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "huge.bin"), "wb") as f:
                f.truncate(256 << 20)
            with open(os.path.join(root, "page.txt"), "wb") as f:
                f.write(b"p" * 20000)
            target = free_port()
            http = subprocess.Popen(["python3", "-m", "http.server", "--bind", "127.0.0.1", str(target)],
                                    cwd=root, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(http.wait)
            self.addCleanup(http.terminate)
            wait_for_port(target)
            public = self.publish("huge", target)

            def page():
                start = time.monotonic()
                out = subprocess.run(["curl", "-sf", "--max-time", "90", f"http://127.0.0.1:{public}/page.txt"],
                                     capture_output=True)
                self.assertEqual(out.stdout, b"p" * 20000, out.stderr)
                return time.monotonic() - start

            alone = page()
            stuck = socket.socket()
            stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stuck.connect(("127.0.0.1", public))
            self.addCleanup(stuck.close)
            stuck.sendall(b"GET /huge.bin HTTP/1.0\r\n\r\n")
            time.sleep(4)  # its buffers fill (the template carries 1 MB/s)
            beside = [page() for _ in range(3)]
            # A relay that waits on the stuck one makes each take up to a minute.
            self.assertLess(max(beside), alone + 8, beside)


if __name__ == "__main__":
    unittest.main()

"""The tunnel server of the real binary against a scripted tunnel client that speaks the
frame format over loopback (frames built with struct), with curl and plain sockets as
visitors: admission, mappings, TCP and UDP relays, quotas, the template API and the stop."""

import json
import os
import select
import socket
import struct
import subprocess
import threading
import time
import unittest

from browser import ServiceClass, account
from qvfixture import free_port, wait_for

ADMIN = "Adm1n-pass"
BOB = "B0b-pass"
API = "/api/qv/v1"

POLICY, REQUEST, TO_CLIENT, TO_SERVER, CLOSE, STATUS, MAPPING = 10, 11, 12, 13, 14, 15, 16
UDP = 0x20


def frame(kind, body=b""):
    payload = bytes([kind]) + body
    return struct.pack(">I", len(payload)) + payload


class TunnelClient:
    """One tunnel connection: the opening object, then frames both ways."""

    def __init__(self, case, port, opening=b'{"token":"qorvemb"}'):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        case.addCleanup(self.close)
        self.buf = b""
        if opening:
            self.sock.sendall(opening)

    def close(self):
        self.sock.close()

    def read_frame(self, timeout=5.0):
        """(kind byte, body) of the next frame; None at the end of the stream."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 4:
                (n,) = struct.unpack(">I", self.buf[:4])
                if len(self.buf) >= 4 + n:
                    payload = self.buf[4:4 + n]
                    self.buf = self.buf[4 + n:]
                    return payload[0], payload[1:]
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame")
            self.sock.settimeout(left)
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buf += chunk

    def expect(self, kinds, timeout=5.0):
        """The next frame of one of `kinds` (a kind byte or a set), skipping others."""
        kinds = {kinds} if isinstance(kinds, int) else set(kinds)
        deadline = time.monotonic() + timeout
        while True:
            f = self.read_frame(max(0.01, deadline - time.monotonic()))
            if f is None:
                raise EOFError("tunnel closed")
            if f[0] in kinds:
                return f

    def quiet(self, kinds, seconds):
        """True when no frame of `kinds` comes within the time."""
        try:
            self.expect(kinds, seconds)
            return False
        except TimeoutError:
            return True

    def send(self, kind, body):
        self.sock.sendall(frame(kind, body))

    def request(self, mid, port, target="10.0.0.1", target_port=8080, udp=False):
        """A mapping request; answers (status, mapping id, port)."""
        ip = struct.unpack(">I", socket.inet_aton(target))[0]
        self.send(REQUEST | (UDP if udp else 0),
                  struct.pack(">HHIHB", mid, port, ip, target_port, 1 if udp else 0))
        _, body = self.expect(MAPPING)
        return struct.unpack(">HHH", body)

    def closed(self, timeout=5.0):
        """True when the server ends the connection within the time."""
        try:
            while True:
                if self.read_frame(timeout) is None:
                    return True
        except ConnectionResetError:
            return True
        except TimeoutError:
            return False


def parse_policy(body):
    keys = ("up", "down", "used", "total", "valid", "mappings", "connections", "limit")
    return dict(zip(keys, struct.unpack(">IIQQqHHH", body)))


class TunnelServerTest(ServiceClass):
    accounts = [account("admin", ADMIN), account("bob", BOB)]
    tunnel_port = None

    @classmethod
    def prepare(cls):
        # A free port as the stored one, so the first update finds it unused.
        cls.tunnel_free = free_port()
        cfg = json.loads(cls.home.read("conf", "qvhub.cfg"))
        cfg["tunnelServer"] = {"index": 1, "listenPort": cls.tunnel_free, "switch": False}
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"), cfg)
        config = json.loads(cls.home.read("conf", "service.json"))
        config["tunnelTimings"] = {"openingTimeout": 2000, "udpIdle": 1500, "udpSweep": 250}
        cls.home.write_json(os.path.join("conf", "service.json"), config)

    def setUp(self):
        self.admin = self.signed_in("admin", ADMIN)
        if TunnelServerTest.tunnel_port is None:
            # A first start: exactly the default template, the server not running.
            answer = self.listing()
            self.assertEqual([r["Token"] for r in answer["data"]], ["qorvemb"])
            self.assertFalse(answer["switch"])
            port = self.tunnel_free
            self.assertEqual(self.call("/update-tunnel-server", listenPort=str(port)),
                             (0, "success"))
            TunnelServerTest.tunnel_port = port

    def call(self, route, **form):
        status, _, body = self.admin.post(API + route, **form)
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        return answer["errCode"], answer["errMsg"]

    def listing(self):
        answer = self.admin.json(API + "/tunnel-server")
        self.assertEqual(answer["errCode"], 0, answer)
        return answer

    def row(self, token):
        return next(r for r in self.listing()["data"] if r["Token"] == token)

    def add_template(self, token, **fields):
        form = {"token": token, "remark": token, "uploadSpeed": "1M", "downloadSpeed": "1M",
                "mappingNum": "10", "totalConnectNum": "10", "validTime": "0",
                "totalSize": "0", "portScope": "10000-60000"}
        form.update(fields)
        self.assertEqual(self.call("/add-tunnel-template", **form), (0, "success"))
        return form

    def client(self, opening=b'{"token":"qorvemb"}'):
        return TunnelClient(self, self.tunnel_port, opening)

    def admitted(self, token="qorvemb"):
        c = self.client(json.dumps({"token": token}).encode())
        kind, body = c.expect(POLICY)
        self.assertEqual(len(body), 38)  # 39 with the kind byte
        return c

    # --- the server and its listing ---------------------------------------------------

    def test_default_template_and_running_server(self):
        answer = self.listing()
        self.assertEqual(answer["status"], "运行中")
        self.assertTrue(answer["switch"])
        row = self.row("qorvemb")
        self.assertEqual((row["UploadSpeed"], row["UploadSpeedUnit"]), (1, "M"))
        self.assertEqual((row["TotalSize"], row["TotalSizeUnit"]), (1000, "G"))
        self.assertEqual((row["MappingNum"], row["TotalConnectNum"], row["PortScope"]),
                         ("10", "100", "10000-60000"))
        self.assertEqual(row["Status"], "已生效")
        self.assertEqual(self.call("/update-tunnel-server", listenPort=str(self.tunnel_port)),
                         (1, "port is used, please stop service"))

    # --- admission ----------------------------------------------------------------------

    def test_admission_refusals_and_the_opening_object(self):
        silent = self.client(opening=b"")  # sends nothing: delays nobody
        self.admitted()
        for opening in (b'{"token":"wrong"}', b'{"user":"x"}'):
            bad = self.client(opening)
            kind, body = bad.expect(STATUS)
            self.assertEqual(struct.unpack(">H", body)[0], 11)
            self.assertTrue(bad.closed())
        # The object in pieces is read whole; more than 1024 bytes is refused unanswered.
        pieces = self.client(opening=b"")
        for part in (b'{"tok', b'en":"qor', b'vemb"}'):
            pieces.sock.sendall(part)
            time.sleep(0.2)
        pieces.expect(POLICY)
        long = self.client(json.dumps({"token": "qorvemb", "pad": "x" * 1100}).encode())
        self.assertTrue(long.closed())
        self.assertTrue(silent.closed(timeout=5))  # its time-out ended it

    def test_connection_limit(self):
        self.add_template("two", totalConnectNum="2")
        a, b = self.admitted("two"), self.admitted("two")
        _, body = a.expect(POLICY)  # b's arrival
        self.assertEqual(parse_policy(body)["connections"], 2)
        third = self.client(b'{"token":"two"}')
        _, body = third.expect(STATUS)
        self.assertEqual(struct.unpack(">H", body)[0], 12)
        self.assertTrue(third.closed())
        self.assertEqual(self.row("two")["ConnectNum"], "2")
        # A stopped template admits nobody new.
        self.assertEqual(self.call("/stop-tunnel-template", token="two"), (0, "success"))
        b.close()
        wait_for(lambda: self.row("two")["ConnectNum"] == "1", 10, "count after a leave")
        refused = self.client(b'{"token":"two"}')
        _, body = refused.expect(STATUS)
        self.assertEqual(struct.unpack(">H", body)[0], 11)

    # --- mappings and relays -----------------------------------------------------------

    def test_mapping_requests(self):
        c = self.admitted()
        status, mid, port = c.request(1, 0)
        self.assertEqual((status, mid), (10, 1))
        self.assertTrue(10000 <= port <= 60000)
        self.assertEqual(c.request(2, 8080), (15, 2, 8080))
        held = socket.socket()
        held.bind(("0.0.0.0", 0))
        held.listen()
        self.addCleanup(held.close)
        taken = held.getsockname()[1]
        if 10000 <= taken <= 60000:
            self.assertEqual(c.request(3, taken), (11, 3, taken))
        # The client closes its mapping: the port goes.
        c.send(MAPPING, struct.pack(">HHH", 12, 1, port))
        wait_for(lambda: not self.connects(port), 10, "public port closed")

    def connects(self, port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            return True
        except OSError:
            return False

    def test_tcp_relay_with_curl_and_usage(self):
        self.add_template("used")
        c = self.admitted("used")
        status, _, port = c.request(1, 0, target="192.168.7.9", target_port=8081)
        self.assertEqual(status, 10)
        before = int(self.row("used")["UsedSize"])
        # A visitor that sends nothing causes no frame; its close a close frame.
        idle = socket.create_connection(("127.0.0.1", port))
        self.assertTrue(c.quiet(TO_CLIENT, 0.5))
        idle.close()
        _, body = c.expect(CLOSE)
        idle_key = struct.unpack(">H", body)[0]
        self.assertEqual(idle_key, 1)  # the first key of a client
        curl = subprocess.Popen(["curl", "-s", "--max-time", "10",
                                 f"http://127.0.0.1:{port}/hello"],
                                stdout=subprocess.PIPE)
        kind, body = c.expect(TO_CLIENT)
        key, ip, tport = struct.unpack(">HIH", body[:8])
        self.assertEqual(kind, TO_CLIENT)
        self.assertEqual((key, socket.inet_ntoa(struct.pack(">I", ip)), tport),
                         (2, "192.168.7.9", 8081))
        request = body[8:]
        while b"\r\n\r\n" not in request:
            request += c.expect(TO_CLIENT)[1][8:]
        self.assertTrue(request.startswith(b"GET /hello HTTP/1.1"))
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nworld"
        c.send(TO_SERVER, struct.pack(">H", key) + reply)
        out, _ = curl.communicate(timeout=15)
        self.assertEqual(out, b"world")
        _, body = c.expect(CLOSE)
        self.assertEqual(struct.unpack(">H", body)[0], key)
        relayed = len(request) + len(reply)
        wait_for(lambda: int(self.row("used")["UsedSize"]) == before + relayed, 10,
                 f"UsedSize grown by {relayed}")

    def test_udp_relay(self):
        c = self.admitted()
        status, _, port = c.request(5, 0, target="10.1.2.3", target_port=53, udp=True)
        self.assertEqual(status, 10)
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        keys = []
        for sender, data in ((a, b"one"), (a, b"two"), (b, b"three")):
            sender.sendto(data, ("127.0.0.1", port))
            kind, body = c.expect(TO_CLIENT | UDP)
            key, ip, tport = struct.unpack(">HIH", body[:8])
            self.assertEqual((socket.inet_ntoa(struct.pack(">I", ip)), tport, body[8:]),
                             ("10.1.2.3", 53, data))
            keys.append(key)
        self.assertEqual(keys[0], keys[1])
        self.assertNotEqual(keys[0], keys[2])
        c.send(TO_SERVER | UDP, struct.pack(">H", keys[2]) + b"answer")
        b.settimeout(5)
        self.assertEqual(b.recvfrom(100)[0], b"answer")
        # socat as a visitor: its datagram arrives in a 0x2C frame.
        subprocess.run(["socat", "-u", "STDIN", f"UDP4-SENDTO:127.0.0.1:{port}"],
                       input=b"from socat", check=True, timeout=10)
        kind, body = c.expect(TO_CLIENT | UDP)
        self.assertEqual((kind, body[8:]), (0x2C, b"from socat"))
        # Oversized datagrams are dropped whole, never cut.
        a.sendto(b"x" * 6000, ("127.0.0.1", port))
        self.assertTrue(c.quiet(TO_CLIENT | UDP, 0.5))
        # Idle sources expire with a close frame.
        expired = set()
        while len(expired) < 3:
            _, body = c.expect(CLOSE, timeout=10)
            expired.add(struct.unpack(">H", body)[0])
        self.assertTrue({keys[0], keys[2]} <= expired)

    def test_quota_and_validity(self):
        self.add_template("small", totalSize="10")
        c = self.admitted("small")
        _, _, port = c.request(1, 0)
        v = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(v.close)
        v.sendall(b"x" * 20)
        _, body = c.expect(STATUS)
        self.assertEqual(struct.unpack(">H", body)[0], 13)
        for _ in range(2):  # each further chunk: one status after a pause of a second
            start = time.monotonic()
            v.sendall(b"y" * 20)
            _, body = c.expect(STATUS, timeout=5)
            self.assertEqual(struct.unpack(">H", body)[0], 13)
            self.assertGreaterEqual(time.monotonic() - start, 0.8)

        form = self.add_template("late")
        d = self.admitted("late")
        _, _, port = d.request(1, 0)
        form["validTime"] = "1970-01-01"
        self.assertEqual(self.call("/update-tunnel-template", **form), (0, "success"))
        w = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(w.close)
        w.sendall(b"z")
        _, body = d.expect(STATUS)
        self.assertEqual(struct.unpack(">H", body)[0], 14)

    def test_over_quota_a_visitor_writing_large_blocks_moves_a_chunk_a_second(self):
        self.add_template("tiny", totalSize="10")
        c = self.admitted("tiny")
        _, _, port = c.request(1, 0)
        v = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(v.close)
        threading.Thread(target=lambda: v.sendall(b"x" * (8 << 20)), daemon=True).start()
        kind = None
        while kind != STATUS:  # the first read reports and draws the first status
            kind, _ = c.expect({STATUS, TO_CLIENT}, timeout=10)
        data, statuses = 0, 0
        deadline = time.monotonic() + 4
        try:
            while time.monotonic() < deadline:
                kind, body = c.expect({STATUS, TO_CLIENT}, timeout=max(0.05, deadline - time.monotonic()))
                if kind == TO_CLIENT:
                    data += len(body) - 8
                else:
                    statuses += 1
        except TimeoutError:
            pass
        # About one 5120-byte chunk and one status a second; per read it was 32 chunks.
        self.assertLessEqual(data, 6 * 5120)
        self.assertGreaterEqual(statuses, 2)

    def test_client_that_stops_reading_blocks_nobody(self):
        self.add_template("slow")
        stuck = self.admitted("slow")
        _, _, port = stuck.request(1, 0)
        stuck.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        flood = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(flood.close)
        flood.setblocking(False)
        sent, deadline = 0, time.monotonic() + 3
        while time.monotonic() < deadline:  # until the server stops taking it
            try:
                sent += flood.send(b"f" * 65536)
            except BlockingIOError:
                time.sleep(0.05)
        self.assertGreater(sent, 0)
        ok = self.admitted()
        _, _, p2 = ok.request(1, 0)
        v = socket.create_connection(("127.0.0.1", p2))
        self.addCleanup(v.close)
        v.sendall(b"ping")
        _, body = ok.expect(TO_CLIENT, timeout=5)
        self.assertEqual(body[8:], b"ping")
        self.assertEqual(self.row("qorvemb")["Token"], "qorvemb")  # templates answer

    def small_window_visitor(self, c, port, request):
        """A visitor with a 4 KiB receive window that has sent its request; and its key."""
        v = socket.socket()
        v.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        v.connect(("127.0.0.1", port))
        self.addCleanup(v.close)
        v.sendall(request)
        _, body = c.expect(TO_CLIENT)
        return v, struct.unpack(">H", body[:2])[0]

    def test_a_visitor_that_stops_reading_is_closed_and_blocks_nobody(self):
        c = self.admitted()
        _, _, port = c.request(1, 0)
        stuck, stuck_key = self.small_window_visitor(c, port, b"GET /huge.bin")
        normal = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.addCleanup(normal.close)
        normal.sendall(b"GET /")
        _, body = c.expect(TO_CLIENT)
        normal_key = struct.unpack(">H", body[:2])[0]
        # 16 MiB for the visitor that never reads, then a page for the other one.
        chunk = frame(TO_SERVER, struct.pack(">H", stuck_key) + b"h" * 5120)
        flood = threading.Thread(target=lambda: c.sock.sendall(chunk * 3277), daemon=True)
        start = time.monotonic()
        flood.start()
        flood.join(30)
        c.send(TO_SERVER, struct.pack(">H", normal_key) + b"the page")
        self.assertEqual(normal.recv(100), b"the page")
        self.assertLess(time.monotonic() - start, 20)  # a reader waiting on it: 60 s and more
        # The stuck one was closed: its relay reports the key's end.
        closed = set()
        while stuck_key not in closed:
            _, body = c.expect(CLOSE, timeout=10)
            closed.add(struct.unpack(">H", body)[0])

    def test_a_visitor_that_reads_slowly_but_steadily_gets_every_byte(self):
        c = self.admitted()
        _, _, port = c.request(1, 0)
        slow, key = self.small_window_visitor(c, port, b"GET /big.bin")
        # 12 MiB, three times the visitor's queue, sent as fast as the relay takes it; the
        # visitor pauses 200 ms after every 384 KiB, so its queue overflows again and again
        # but always drains within the grace.
        piece = bytes(range(256)) * 20
        chunk = frame(TO_SERVER, struct.pack(">H", key) + piece)
        count = 12 * 1024 * 1024 // len(piece)
        flood = threading.Thread(target=lambda: c.sock.sendall(chunk * count), daemon=True)
        flood.start()
        got = bytearray()
        since_pause = 0
        slow.settimeout(30)
        while len(got) < count * len(piece):
            data = slow.recv(65536)
            self.assertTrue(data, f"the visitor was closed after {len(got)} bytes")
            got += data
            since_pause += len(data)
            if since_pause >= 384 * 1024:
                since_pause = 0
                time.sleep(0.2)
        flood.join(30)
        self.assertEqual(bytes(got), piece * count)

    # --- the template API -----------------------------------------------------------

    def test_template_api(self):
        form = self.add_template("api")
        status, _, body = self.admin.post(API + "/add-tunnel-template", **form)
        self.assertEqual(json.loads(body)["errMsg"], "token exist")
        self.assertEqual(self.call("/update-tunnel-template", **dict(form, token="nope")),
                         (1, "token unexist"))
        for field, value, message in (
                ("token", "", "token is null"),
                ("uploadSpeed", "1025K", "uploadSpeed is error:0~1024"),
                ("validTime", "2024-1-1", "strValidTime is error"),
                ("portScope", "5000-1000", "portScope错误(请使用,和-分割)")):
            self.assertEqual(self.call("/update-tunnel-template", **dict(form, **{field: value})),
                             (1, message))
        # A row saved unchanged keeps its values.
        row = self.row("api")
        same = {"token": "api", "remark": row["Remark"],
                "uploadSpeed": f'{row["UploadSpeed"]}{row["UploadSpeedUnit"]}',
                "downloadSpeed": f'{row["DownloadSpeed"]}{row["DownloadSpeedUnit"]}',
                "mappingNum": row["MappingNum"], "totalConnectNum": row["TotalConnectNum"],
                "validTime": row["ValidTime"],
                "totalSize": f'{row["TotalSize"]}{row["TotalSizeUnit"]}',
                "portScope": row["PortScope"]}
        self.assertEqual(self.call("/update-tunnel-template", **same), (0, "success"))
        self.assertEqual(self.row("api"), row)
        self.assertEqual(self.call("/stop-tunnel-template", token="api"), (0, "success"))
        self.assertEqual(self.row("api")["Status"], "未生效")
        self.assertEqual(self.call("/delete-tunnel-template", token=""), (1, "token is null"))
        self.assertEqual(self.call("/delete-tunnel-template", token="api"), (0, "success"))
        self.assertEqual(self.call("/stop-tunnel-template", token="api"), (1, "token unexist"))
        bob = self.signed_in("bob", BOB)
        status, _, body = bob.post(API + "/add-tunnel-template", **form)
        self.assertEqual((json.loads(body)["errCode"], json.loads(body)["errMsg"]),
                         (1, "没有管理员权限"))
        self.assertEqual(bob.json(API + "/tunnel-server")["errMsg"], "没有管理员权限")

    def test_zz_stop_server_closes_clients(self):
        self.add_template("stop")
        a, b = self.admitted("stop"), self.admitted("stop")
        _, _, port = a.request(1, 0)
        self.assertEqual(self.call("/stop-tunnel-server"), (0, "success"))
        self.assertTrue(a.closed())
        self.assertTrue(b.closed())
        self.assertFalse(self.connects(port))
        self.assertEqual(self.row("stop")["ConnectNum"], "0")
        answer = self.listing()
        self.assertEqual((answer["switch"], answer["status"]), (False, "已停止"))
        self.assertEqual(self.call("/update-tunnel-server", listenPort=str(self.tunnel_port)),
                         (0, "success"))


class TunnelServerUdpCap(ServiceClass):
    """A UDP port flooded from new source ports, with the default idle limit (120 s)."""
    accounts = [account("admin", ADMIN)]

    @classmethod
    def prepare(cls):
        cls.tunnel_port = free_port()
        cfg = json.loads(cls.home.read("conf", "qvhub.cfg"))
        cfg["tunnelServer"] = {"index": 1, "listenPort": cls.tunnel_port, "switch": True}
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"), cfg)

    def test_udp_sources_of_a_port_are_capped(self):
        admin = self.signed_in("admin", ADMIN)
        wait_for(lambda: admin.json(API + "/tunnel-server")["switch"], 15, "tunnel server")
        c = TunnelClient(self, self.tunnel_port)
        c.expect(POLICY)
        _, _, port = c.request(1, 0, target="10.1.2.3", target_port=53, udp=True)
        seen, closed = set(), set()
        for batch in range(14):  # 2800 sources, a batch at a time so none is dropped unread
            for _ in range(200):
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    s.sendto(b"new source", ("127.0.0.1", port))
            goal = len(seen) + 200
            try:
                while len(seen) < goal:
                    kind, body = c.expect({TO_CLIENT | UDP, CLOSE}, timeout=5)
                    (seen if kind != CLOSE else closed).add(struct.unpack(">H", body[:2])[0])
            except TimeoutError:
                pass  # a datagram the kernel dropped: that source has no key
            if batch % 4 == 0:
                self.assertEqual(admin.json(API + "/tunnel-server")["errCode"], 0)
        try:
            while True:  # the last closes may lag on a loaded machine
                _, body = c.expect(CLOSE, timeout=5)
                closed.add(struct.unpack(">H", body)[0])
        except TimeoutError:
            pass
        self.assertGreater(len(seen), 2048 + 500)
        # Without a cap every source keeps its key (and the client a socket) for 120 s.
        self.assertLessEqual(len(seen - closed), 2048)
        self.assertEqual(admin.json(API + "/tunnel-server")["errCode"], 0)


if __name__ == "__main__":
    unittest.main()

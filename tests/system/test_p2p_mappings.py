"""P2P mappings of the real binary. A scripted peer on the far end of a slot's direct link
checks the frames both ways (listening and connecting side, close and target-closed,
UDP ids per mapping and sender, oversize datagrams, an unanswered target, an old peer's
unknown kinds); the mapping handlers' answers run against slots that wait for a peer or
are off."""

import json
import os
import socket
import struct
import threading
import time
import unittest

from netns import TestNet
from p2pcase import (API, BOB, HttpTarget, P2PClass, ScriptedPeer, ScriptedRendezvous, UdpEcho, answer,
                     mapping_frame, read_frame)
from proxycase import closed_within, hold_port, recv_all
from qvfixture import free_port, wait_for


class ScriptedPeerTest(P2PClass):
    settings = {"loAuthLogin": True}  # a mapping's own dial must never get it
    timings = {"mappingStart": 100, "udpIdle": 3000, "targetDial": 1500}

    @classmethod
    def fakes(cls):
        cls.fake = ScriptedRendezvous()
        cls.relay_port = cls.fake.port
        return [cls.fake]

    def link(self, slot, token):
        """The slot linked directly to a scripted peer; the data channel."""
        peer = ScriptedPeer(self)
        self.fake.scripts[token] = lambda conn, reg: conn.sendall(answer(peer.address))
        self.assertEqual(self.call("/update-p2pClient", id=str(slot), token=token, name=f"Name{slot + 1}",
                                   brFlag="on"), (0, "success"))
        self.addCleanup(self.stop_slot, slot)
        self.addCleanup(self.call, "/stop-all-p2pListen")
        try:
            channel = peer.accept()
        except socket.timeout:
            self.fail(f"the slot never dialled its peer ({self.fake.count(token)} registrations of {token!r} "
                      f"at the rendezvous, its errors {self.fake.errors}): " + self.story(slot))
        self.wait_result(slot, "P2P建立成功", 30)
        return channel

    def add(self, slot, name, lport, cip, cport, protocol="tcp"):
        self.assertEqual(self.call("/start-p2pListen", id=str(slot), name=name, lport=str(lport), cip=cip,
                                   cport=str(cport), protocol=protocol), (0, "success"))

    def mapping(self, slot, name):
        data = self.admin.json(f"{API}/get-p2pMapping?id={slot}")["data"]
        return next(m for m in data if m["name"] == name)

    def stored(self, slot):
        clients = json.loads(self.home.read("conf", "qvhub.cfg"))["p2pClient"]
        return next(c for c in clients if c["name"] == f"Name{slot + 1}")

    def test_listening_side(self):
        channel = self.link(0, "listen")
        lport = free_port()
        self.add(0, "web", lport, "10.1.2.3", 80)
        self.assertEqual(self.mapping(0, "web")["result"], "success")
        # A client that sends nothing costs no frame.
        idle = socket.create_connection(("127.0.0.1", lport), timeout=5)
        self.addCleanup(idle.close)
        client = socket.create_connection(("127.0.0.1", lport), timeout=5)
        self.addCleanup(client.close)
        client.sendall(b"hello")
        kind, udp, ident, rest = read_frame(channel)
        self.assertEqual((kind, udp, rest), (6, False, socket.inet_aton("10.1.2.3") + struct.pack(">H", 80) + b"hello"))
        channel.sendall(mapping_frame(5, ident, b"world"))
        self.assertEqual(client.recv(5), b"world")
        # The target ended first: the client's connection ends after what came before.
        channel.sendall(mapping_frame(5, ident, b"last") + mapping_frame(7, ident))
        self.assertEqual(recv_all(client, 5), b"last")
        frame = read_frame(channel)
        self.assertEqual(frame, (4, False, ident, b"\0\0"))
        # The client closing sends the close frame of its own id.
        idle.sendall(b"x")
        kind, _, other, _ = read_frame(channel)
        self.assertEqual(kind, 6)
        self.assertNotEqual(other, ident)
        idle.close()
        self.assertEqual(read_frame(channel), (4, False, other, b"\0\0"))

    def test_udp_ids_per_mapping_and_sender(self):
        channel = self.link(1, "udp")
        ports = [free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_DGRAM)]
        self.add(1, "dnsA", ports[0], "10.0.0.1", 53, "udp")
        self.add(1, "dnsB", ports[1], "10.0.0.2", 5353, "udp")
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sender.close)
        sender.bind(("127.0.0.1", 0))
        seen = {}
        for port, target in ((ports[0], ("10.0.0.1", 53)), (ports[1], ("10.0.0.2", 5353)), (ports[0], None)):
            sender.sendto(b"q%d" % port, ("127.0.0.1", port))
            kind, udp, ident, rest = read_frame(channel)
            self.assertEqual((kind, udp, rest[6:]), (6, True, b"q%d" % port))
            want = socket.inet_aton(target[0]) + struct.pack(">H", target[1]) if target else None
            if want:
                self.assertEqual(rest[:6], want)
            seen.setdefault(port, set()).add(ident)
        # One id per mapping and sender: the same sender to mapping B has an id of its own.
        self.assertEqual(len(seen[ports[0]]), 1)
        self.assertFalse(seen[ports[0]] & seen[ports[1]])
        # Answers reach the sender from the mapping's own port.
        channel.sendall(mapping_frame(5, next(iter(seen[ports[1]])), b"answer", udp=True))
        sender.settimeout(5)
        data, source = sender.recvfrom(100)
        self.assertEqual((data, source[1]), (b"answer", ports[1]))
        # A datagram over 5120 bytes is dropped whole, never cut.
        sender.sendto(b"z" * 6000, ("127.0.0.1", ports[0]))
        sender.sendto(b"after", ("127.0.0.1", ports[0]))
        self.assertEqual(read_frame(channel)[3][6:], b"after")
        wait_for(lambda: "datagram of 6000 bytes" in self.home.service_log(), 5, "the drop logged")
        # Idle senders are forgotten with the close frame of their ids.
        closed = set()
        while len(closed) < 2:
            kind, _, ident, rest = read_frame(channel, 10)
            self.assertEqual((kind, rest), (4, b"\0\0"))
            closed.add(ident)
        self.assertEqual(closed, seen[ports[0]] | seen[ports[1]])

    def test_connecting_side(self):
        channel = self.link(2, "connect")
        target = socket.socket()
        target.bind(("127.0.0.1", 0))
        target.listen(4)
        self.addCleanup(target.close)
        tport = target.getsockname()[1]
        # Bytes for a new id: the target is dialled and gets them.
        channel.sendall(mapping_frame(6, 7, b"ping", ("127.0.0.1", tport)))
        target.settimeout(10)
        conn, _ = target.accept()
        self.assertEqual(conn.recv(4), b"ping")
        conn.sendall(b"pong")
        self.assertEqual(read_frame(channel), (5, False, 7, b"pong"))
        # The target closes first: the listening side is told with kind 7.
        conn.close()
        self.assertEqual(read_frame(channel), (7, False, 7, b"\0\0"))
        channel.sendall(mapping_frame(4, 7))
        # The close frame ends the target connection.
        channel.sendall(mapping_frame(6, 8, b"a", ("127.0.0.1", tport)))
        conn, _ = target.accept()
        self.addCleanup(conn.close)
        self.assertEqual(conn.recv(1), b"a")
        channel.sendall(mapping_frame(4, 8))
        self.assertTrue(closed_within(conn, 5))
        # A refused target: kind 7, and the id's later frames are dropped until its close.
        refused = free_port()
        channel.sendall(mapping_frame(6, 9, b"x", ("127.0.0.1", refused)))
        self.assertEqual(read_frame(channel), (7, False, 9, b"\0\0"))
        # An old peer's kinds that this side does not know are skipped (the link carries on
        # below); so is kind 7 for an id nobody has.
        channel.sendall(mapping_frame(9, 1) + mapping_frame(7, 4242))
        # UDP: a connected socket per id; the answer comes back with the UDP flag.
        echo = UdpEcho()
        self.addCleanup(echo.close)
        channel.sendall(mapping_frame(6, 10, b"dgram", ("127.0.0.1", echo.port), udp=True))
        self.assertEqual(read_frame(channel), (5, True, 10, b"echo:dgram"))

    def test_unanswered_target_holds_up_nothing(self):
        net = TestNet()
        self.addCleanup(net.close)
        channel = self.link(3, "dead")
        echo = UdpEcho()
        self.addCleanup(echo.close)
        began = time.monotonic()
        channel.sendall(mapping_frame(6, 1, b"hang", (net.dead, 80)) +
                        mapping_frame(6, 2, b"now", ("127.0.0.1", echo.port), udp=True))
        # The answer comes before the hanging dial's failure, whatever the machine's load:
        # a link held up by the dial would send that failure first.
        self.assertEqual(read_frame(channel), (5, True, 2, b"echo:now"))
        # The dial gives up at its limit (1.5 s here) and says so.
        self.assertEqual(read_frame(channel, 10), (7, False, 1, b"\0\0"))
        self.assertGreater(time.monotonic() - began, 1.2)

    def test_own_web_port_gets_no_loopback_sign_in(self):
        channel = self.link(4, "web")
        request = (b"GET /api/qv/v1/get-p2pConfig HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   b"Connection: close\r\n\r\n")
        channel.sendall(mapping_frame(6, 3, request, ("127.0.0.1", self.port)))
        body = b""
        while True:
            frame = read_frame(channel)
            if frame[0] != 5:
                break
            body += frame[3]
        self.assertIn(b'"errCode":1000', body.replace(b" ", b""))


    def test_z_client_that_stops_reading_blocks_nobody(self):
        channel = self.link(0, "slow")
        channel.settimeout(30)
        lport = free_port()
        self.add(0, "slowweb", lport, "10.1.2.3", 80)
        stuck = socket.socket()
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.connect(("127.0.0.1", lport))
        self.addCleanup(stuck.close)
        stuck.sendall(b"GET /huge.bin")
        stuck_id = read_frame(channel)[2]
        normal = socket.create_connection(("127.0.0.1", lport), timeout=20)
        self.addCleanup(normal.close)
        normal.sendall(b"GET /")
        normal_id = read_frame(channel)[2]
        # 16 MiB for the client that never reads, then a page for the other one.
        flood = threading.Thread(target=lambda: channel.sendall(mapping_frame(5, stuck_id, b"h" * 5120) * 3277),
                                 daemon=True)
        start = time.monotonic()
        flood.start()
        flood.join(30)
        channel.sendall(mapping_frame(5, normal_id, b"the page"))
        self.assertEqual(normal.recv(100), b"the page")
        self.assertLess(time.monotonic() - start, 20)  # a reader waiting on it: for ever
        while True:  # the stuck one was closed, and its close frame sent
            kind, _, ident, _ = read_frame(channel, 10)
            if (kind, ident) == (4, stuck_id):
                break

    def test_z_udp_targets_are_capped(self):
        channel = self.link(2, "udpcap")
        echo = UdpEcho()
        self.addCleanup(echo.close)
        pid = self.home.proc.pid
        before = len(os.listdir(f"/proc/{pid}/fd"))
        done = threading.Event()
        replies = []

        def drain():
            while not done.is_set():
                try:
                    replies.append(read_frame(channel, 1))
                except (TimeoutError, socket.timeout, OSError):
                    continue

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        for base in range(1000, 6000, 500):  # 5000 ids, each a new UDP target for the service
            channel.sendall(b"".join(mapping_frame(6, i, b"d", ("127.0.0.1", echo.port), udp=True)
                                     for i in range(base, base + 500)))
            self.assertEqual(self.admin.json(f"{API}/get-p2pMapping?id=2")["errCode"], 0)
        channel.sendall(mapping_frame(6, 7000, b"last", ("127.0.0.1", echo.port), udp=True))
        wait_for(lambda: (5, True, 7000, b"echo:last") in replies, 60, "the last id answered")
        done.set()
        reader.join(5)
        # Without a cap every id keeps its socket until its close frame comes.
        self.assertLess(len(os.listdir(f"/proc/{pid}/fd")) - before, 4096 + 200)
        self.assertTrue(any(r[0] == 7 for r in replies))  # the longest idle reported closed


class MappingHandlersTest(P2PClass):
    timings = {"mappingStop": 2000}

    @classmethod
    def fakes(cls):
        cls.fake = ScriptedRendezvous()
        cls.fake.scripts["wait"] = lambda conn, reg: None  # the slot waits: a live cycle
        cls.relay_port = cls.fake.port
        return [cls.fake]

    def waiting_slot(self, slot):
        self.assertEqual(self.call("/update-p2pClient", id=str(slot), token="wait", name=f"Name{slot + 1}",
                                   brFlag="on"), (0, "success"))
        self.wait_result(slot, "等待对端P2P节点", 20)

    def mappings(self, slot):
        return {m["name"]: m for m in self.admin.json(f"{API}/get-p2pMapping?id={slot}")["data"]}

    def stored(self, name):
        clients = json.loads(self.home.read("conf", "qvhub.cfg"))["p2pClient"]
        return next(c for c in clients if c["name"] == name)

    def test_handlers(self):
        self.waiting_slot(0)
        lport, busy = free_port(), free_port()
        holder = hold_port(busy)
        self.addCleanup(holder.close)
        form = dict(id="0", name="web", lport=str(lport), cip="192.168.1.2", cport="80", protocol="tcp")
        cases = [  # (changes to the form, answer)
            ({"id": "x"}, (1, "id(x) is error")),
            ({"id": "5"}, (1, "id(5) is error")),
            ({"name": "", "lport": "", "cip": ""}, (1, "name is null")),
            ({"lport": "", "cip": ""}, (1, "lport is null")),
            ({"cip": "", "cport": ""}, (1, "cip is null")),
            ({"cport": ""}, (1, "cport is null")),
            ({"lport": "8a"}, (1, "illegal symbol(8a)")),
            ({"lport": str(busy)}, (1, f"address already in use({busy})")),
            ({"protocol": ""}, (1, "protocol is null")),
        ]
        for change, want in cases:
            self.assertEqual(self.call("/start-p2pListen", **{**form, **change}), want, change)
        self.assertEqual(self.call("/start-p2pListen", **form), (0, "success"))
        self.assertEqual(self.mappings(0)["web"]["result"], "success")
        self.assertEqual(self.call("/start-p2pListen", **{**form, "lport": str(free_port())}),
                         (1, "name already exist"))
        self.assertEqual(self.call("/start-p2pListen", **{**form, "name": "web2", "lport": str(busy)}),
                         (1, f"address already in use({busy})"))
        other = free_port()
        self.assertEqual(self.call("/start-p2pListen", **{**form, "name": "dns", "lport": str(other),
                                                          "protocol": "udp"}), (0, "success"))
        holder.close()
        self.assertEqual(self.call("/start-p2pListen", **{**form, "name": "same", "lport": str(lport)}),
                         (1, "address already in use(%d)" % lport))
        # Repeating the stored values of a running mapping restarts nothing.
        log = self.home.service_log().count("Listen.Accept failed")
        self.assertEqual(self.call("/update-p2pListen", **{**form, "protocol": "udp"}), (0, "success"))
        self.assertEqual(self.home.service_log().count("Listen.Accept failed"), log)
        self.assertEqual(self.call("/update-p2pListen", **{**form, "name": "nope"}), (1, "nope unexist"))
        moved = free_port()
        self.assertEqual(self.call("/update-p2pListen", **{**form, "lport": str(moved)}), (0, "update success"))
        self.assertEqual(self.mappings(0)["web"]["listenPort"], moved)
        socket.create_connection(("127.0.0.1", moved), timeout=5).close()
        # A stop: "failed" first, "not connect" two seconds later, Status off stored.
        watcher = self.signed_in("admin", "Adm1n-pass")
        seen, answers = [], []
        stop = threading.Thread(target=lambda: answers.append(self.call("/stop-p2pListen", id="0", name="web")))
        began = time.monotonic()
        stop.start()
        while stop.is_alive():
            data = json.loads(watcher.get(f"{API}/get-p2pMapping?id=0")[2])["data"]
            seen.append(next(m["result"] for m in data if m["name"] == "web"))
            time.sleep(0.1)
        stop.join()
        self.assertEqual(answers, [(0, "success")])
        self.assertGreater(time.monotonic() - began, 1.8)
        self.assertIn("failed", seen)
        self.assertEqual(self.mappings(0)["web"]["result"], "not connect")
        self.assertFalse(next(m for m in self.stored("Name1")["P2PMappingPort"] if m["name"] == "web")["status"])
        self.assertEqual(self.call("/stop-p2pListen", id="0", name="nope"), (1, "not found"))
        # Delete: unknown and known; the slot keeps its other mappings and its token.
        self.assertEqual(self.call("/delete-p2pListen", id="0", name="nope"), (1, "not found"))
        self.assertEqual(self.call("/delete-p2pListen", id="0", name="web"), (0, "success"))
        record = self.stored("Name1")
        self.assertEqual([m["name"] for m in record["P2PMappingPort"]], ["dns"])
        self.assertEqual(record["token"], "wait")
        self.assertEqual(self.call("/delete-p2pListen", id="0", name=""), (1, "name is null"))
        # Restart-all needs every slot live: slot 1 is off.
        self.assertEqual(self.call("/restart-all-p2pListen"), (1, "gClientHandler is nil"))
        # Stop-all: every mapping "not connect", every slot stored.
        self.assertEqual(self.call("/stop-all-p2pListen"), (0, "success"))
        self.assertEqual({m["result"] for m in self.mappings(0).values()}, {"not connect"})
        self.assertEqual([m["status"] for m in self.stored("Name1")["P2PMappingPort"]], [False])
        self.stop_slot(0)

    def test_start_on_a_slot_that_is_off(self):
        form = dict(id="3", name="off", lport=str(free_port()), cip="10.0.0.9", cport="22", protocol="tcp")
        self.assertEqual(self.call("/start-p2pListen", **form), (1, "gClientHandler is nil"))
        self.assertEqual(self.mappings(3)["off"]["result"], "gClientHandler is nil")
        self.assertEqual(self.call("/start-p2pListen", **{**form, "name": "twin"}),
                         (1, "mapping ipaddr already exist"))
        self.assertEqual(self.call("/delete-p2pListen", id="3", name="off"), (0, "success"))
        self.assertEqual(self.mappings(3), {})
        self.assertEqual(self.admin.json(f"{API}/get-p2pMapping?id=9")["errMsg"], "id(9) is error")

    def test_users_are_refused(self):
        bob = self.signed_in("bob", BOB)
        for route in ("/start-p2pListen", "/stop-p2pListen", "/delete-p2pListen", "/update-p2pListen",
                      "/restart-all-p2pListen", "/stop-all-p2pListen"):
            status, _, body = bob.post(API + route, id="0", name="x")
            self.assertEqual(json.loads(body), {"errCode": 1010, "errMsg": "没有管理员权限"}, route)
        self.assertEqual(bob.json(f"{API}/get-p2pMapping?id=0")["errCode"], 1010)


if __name__ == "__main__":
    unittest.main()

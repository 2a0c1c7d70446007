"""P2P client slots of the real binary against a scripted rendezvous server: the
registration, a direct link to a listening peer, twenty punch attempts into a closed port
and the relay decision, the switch-off and a token that two others hold."""

import json
import os
import socket
import struct
import threading
import time
import unittest

from p2pcase import API, P2PClass, PlainEcho, ScriptedRendezvous, answer, closed_port, read_object
from proxycase import closed_within
from qvfixture import wait_for


class ScriptedSlotsTest(P2PClass):
    @classmethod
    def fakes(cls):
        cls.fake = ScriptedRendezvous()
        cls.relay_port = cls.fake.port
        return [cls.fake]

    def start_slot(self, slot, token, br_flag="on"):
        self.assertEqual(self.call("/update-p2pClient", id=str(slot), token=token, name=f"Name{slot + 1}",
                                   brFlag=br_flag), (0, "success"))
        self.addCleanup(self.stop_slot, slot)

    def test_registration_and_direct_link(self):
        peer = socket.socket()
        peer.bind(("127.0.0.1", 0))
        peer.listen(4)
        self.addCleanup(peer.close)
        self.fake.scripts["direct"] = lambda conn, reg: conn.sendall(answer("127.0.0.1:%d" % peer.getsockname()[1]))
        self.start_slot(0, "direct")
        self.wait_result(0, "P2P建立成功", 30)
        _, reg, raw, _ = self.fake.last("direct")
        self.assertEqual(list(json.loads(raw)), ["brFlag", "ip", "natType", "token"])
        self.assertEqual(reg, {"brFlag": "on", "ip": "127.0.0.1", "natType": "", "token": "direct"})
        peer.settimeout(5)
        conn, source = peer.accept()
        self.addCleanup(conn.close)
        view = self.slot(0)
        # The punch leaves from the server connection's own port.
        self.assertEqual(source[1], view["localPort"])
        self.assertEqual(view["peerAddr"], "127.0.0.1:%d" % peer.getsockname()[1])
        self.assertEqual(view["exportPort"], str(source[1]))
        # The peer ends the link: a new registration follows at once.
        conn.close()
        wait_for(lambda: self.fake.count("direct") == 2, 10, "a new registration")
        conn, _ = peer.accept()
        self.addCleanup(conn.close)
        self.wait_result(0, "P2P建立成功", 30)
        # Switched off: the link ends within a second.
        self.stop_slot(0)
        self.assertTrue(closed_within(conn, 1.5))
        self.assertEqual(self.result(0), "服务停止")

    def test_twenty_attempts_then_relay_or_refusal(self):
        closed = closed_port()
        frame = struct.pack(">I", 5) + b"\x0c" + b"abcd"
        cases = {  # slot: (token, the slot's brFlag, the peer's brFlag, the server's relay, wanted)
            0: ("relay", "on", "on", "on", "P2P建立成功(中转)"),
            1: ("srvoff", "on", "on", "off", "P2P建立失败(服务端未开启中转开关)"),
            2: ("peeroff", "on", "off", "on", "P2P建立失败(对端未开启中转开关)"),
            3: ("selfoff", "off", "on", "on", "P2P建立失败(本端未开启中转开关)"),
        }
        # Slot 0 is watched by a poller of its own from before its start: each attempt's
        # result shows within one request of its start (refused connects fail at once).
        first_seen, seen, done = {}, {s: set() for s in cases}, threading.Event()
        watcher = self.signed_in("admin", "Adm1n-pass")

        def watch():
            while not done.is_set():
                text = json.loads(watcher.get(f"{API}/get-p2pList?id=0")[2])["p2pClient"]["result"]
                seen[0].add(text)
                if text.startswith("第"):
                    first_seen.setdefault(int(text[1:text.index("次")]), time.monotonic())

        poller = threading.Thread(target=watch)
        poller.start()
        try:
            for slot, (token, mine, theirs, server, _) in cases.items():
                # The answer and a first frame in one write: one object is the answer, the rest
                # belongs to the data channel.
                self.fake.scripts[token] = (lambda t, s: lambda conn, reg: conn.sendall(
                    answer("127.0.0.1:%d" % closed, t, s) + frame))(theirs, server)
                self.start_slot(slot, token, mine)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not all(cases[s][4] in seen[s] for s in cases):
                for slot in (1, 2, 3):
                    seen[slot].add(self.result(slot))
                time.sleep(0.05)
        finally:
            done.set()
            poller.join()
        for slot, case in cases.items():
            self.assertIn(case[4], seen[slot], slot)
        # Each poll lags its attempt by up to one request, and a loaded machine may skip an
        # attempt's result: the attempts seen must still lie 800 ms apart from start to start.
        numbers = sorted(first_seen)
        self.assertGreaterEqual(len(numbers), 10, numbers)
        span = first_seen[numbers[-1]] - first_seen[numbers[0]]
        self.assertGreater(span, (numbers[-1] - numbers[0]) * 0.8 - 0.5, first_seen)
        log = self.home.service_log()
        self.assertIn("20:request failed, targetAddr 127.0.0.1:%d" % closed, log)
        self.assertNotIn("21:request failed", log)
        # The relayed link carries on over the server connection until the server ends it.
        view = self.slot(0)
        self.assertEqual((view["peerStatus"], view["peerFlag"]), ("success", True))
        count = self.fake.count("relay")
        self.fake.last("relay")[3].close()
        wait_for(lambda: self.fake.count("relay") > count, 10, "a new registration after the relay ended")

    def test_switch_off_while_waiting_and_token_taken(self):
        self.fake.scripts["wait"] = lambda conn, reg: None
        self.start_slot(4, "wait")
        self.wait_result(4, "等待对端P2P节点", 20)
        conn = self.fake.last("wait")[3]
        self.stop_slot(4)
        self.assertEqual(self.result(4), "服务停止")
        self.assertTrue(closed_within(conn, 1.5))
        self.fake.scripts["taken"] = lambda conn, reg: conn.sendall(b'{"address":"failed"}')
        self.start_slot(4, "taken")
        self.wait_result(4, "已有两个P2P客户端连接", 20)




class Ipv6SlotTest(P2PClass):
    """A slot whose echo service reports a public IPv6 address: it registers its IPv6
    listener and, given "[[", waits for the peer to dial it."""

    @classmethod
    def fakes(cls):
        cls.fake = ScriptedRendezvous()
        cls.echo = PlainEcho("fd00::5")
        cls.relay_port = cls.fake.port
        return [cls.fake, cls.echo]

    @classmethod
    def prepare(cls):
        cls.home.set_endpoints(echoIPv6=[f"http://127.0.0.1:{cls.echo.port}/"])
        super().prepare()


    def start_slot(self, slot, token):
        self.assertEqual(self.call("/update-p2pClient", id=str(slot), token=token, name=f"Name{slot + 1}",
                                   brFlag="on"), (0, "success"))
        self.addCleanup(self.stop_slot, slot)

    def test_waits_for_the_peer_and_closes_strangers(self):
        self.fake.scripts["wait6"] = lambda conn, reg: conn.sendall(answer("[[::1]:9"))
        self.start_slot(0, "wait6")
        self.wait_result(0, "获取对端地址:[[::1]:9", 10)
        reg = self.fake.last("wait6")[1]
        self.assertRegex(reg["ipv6"], r"^\[fd00::5\]:\d+$")
        port = int(reg["ipv6"].rsplit(":", 1)[1])
        self.assertGreaterEqual(port, 12000)
        stranger = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.addCleanup(stranger.close)
        self.assertTrue(closed_within(stranger, 2))
        peer = socket.create_connection(("::1", port), timeout=5)
        self.addCleanup(peer.close)
        self.assertEqual(self.wait_result(0, ("P2P建立成功", "P2P建立成功(中转)"), 5), "P2P建立成功")
        self.assertIn(self.slot(0)["peerAddr"], ("[::1]:%d" % peer.getsockname()[1],))

    def test_dials_after_the_wait(self):
        peer = socket.socket(socket.AF_INET6)
        peer.bind(("::1", 0))
        peer.listen(2)
        self.addCleanup(peer.close)
        self.fake.scripts["dial6"] = lambda conn, reg: conn.sendall(answer("[[::1]:%d" % peer.getsockname()[1]))
        self.start_slot(1, "dial6")
        self.wait_result(1, "获取对端地址:[[::1]:%d" % peer.getsockname()[1], 10)
        began = time.monotonic()
        peer.settimeout(10)
        conn, _ = peer.accept()
        self.addCleanup(conn.close)
        self.assertGreater(time.monotonic() - began, 4.0)
        self.wait_result(1, "P2P建立成功", 5)


class SaveFailureTest(P2PClass):
    """A slot whose new export port cannot be saved says so and dials the rendezvous server
    again only after the server wait, not at once in a loop; once saves work again, it
    registers."""
    timings = {"serverRetry": 1500, "portRetry": 50}

    @classmethod
    def fakes(cls):
        # Bound but not listening: the slot's first dials are refused until the test listens.
        cls.relay = socket.socket()
        cls.relay.bind(("127.0.0.1", 0))
        cls.relay_port = cls.relay.getsockname()[1]
        return [cls.relay]

    def test_a_failed_save_waits_then_registers(self):
        self.assertEqual(self.call("/update-p2pClient", id="0", token="unsaved", name="Name1", brFlag="on"),
                         (0, "success"))
        self.addCleanup(self.stop_slot, 0)
        wait_for(lambda: self.result(0).startswith("获取服务端失败"), 30, "the refused dial shown")
        # The database goes away: every save fails from now on.
        db = self.home.file("conf", "qvhub-config.db")
        os.rename(db, db + ".away")
        restored = []

        def restore():
            if not restored:
                os.rename(db + ".away", db)
                restored.append(True)
        self.addCleanup(restore)

        dials = []  # (monotonic time, registration or None)
        done = threading.Event()

        def serve():
            self.relay.settimeout(0.2)
            while not done.is_set():
                try:
                    conn, _ = self.relay.accept()
                except OSError:
                    continue
                reg, _ = read_object(conn, 5)
                dials.append((time.monotonic(), reg))
                conn.close()
        self.relay.listen(64)
        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        self.addCleanup(thread.join)
        self.addCleanup(done.set)

        wait_for(lambda: self.result(0).startswith("保存端口失败"), 30, "the save error shown")
        began = time.monotonic()
        time.sleep(4)
        within = [d for d in dials if d[0] >= began]
        # About one dial per server wait; a loop without one dials every port wait or faster.
        self.assertLessEqual(len(within), 5, f"{len(within)} dials in 4 s")
        self.assertTrue(all(reg is None for _, reg in within), "registered without a saved port")

        restore()
        wait_for(lambda: any(reg and reg.get("token") == "unsaved" for _, reg in dials), 30,
                 "a registration once saves work")
        self.assertNotEqual(self.slot(0)["exportPort"], "0")


if __name__ == "__main__":
    unittest.main()

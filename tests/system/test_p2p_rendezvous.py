"""The rendezvous server of the real binary against scripted devices, two client slots of
the same instance pairing through it with one token, and the P2P handlers' answers."""

import json
import socket
import time
import unittest

from browser import Browser
from p2pcase import ADMIN, API, BOB, Device, P2PClass
from proxycase import closed_within, hold_port
from qvfixture import free_port, wait_for


def start_rendezvous(cls):
    """Starts the class's rendezvous server on `relay_port` through the web API."""
    admin = Browser(cls.base, "127.0.0.2")  # the class's own set-up session
    try:
        admin.sign_in("admin", ADMIN)
        _, _, body = admin.post(API + "/start-p2pServer", lport=str(cls.relay_port))
    finally:
        admin.close()
    if json.loads(body) != {"errCode": 0, "errMsg": "success"}:
        cls.tearDownClass()
        raise AssertionError(body)


class RendezvousTest(P2PClass):
    relay_port = free_port()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        start_rendezvous(cls)

    def nodes(self):
        return self.admin.json(API + "/get-p2pNode")["data"]

    def pair(self, token, **extra):
        first = Device(self, self.relay_port, token=token, brFlag="on", natType="", **extra.get("a", {}))
        wait_for(lambda: token in self.nodes(), 10, "the first device in the pools")
        second = Device(self, self.relay_port, token=token, brFlag="off", natType="", **extra.get("b", {}))
        return first, second

    def test_pairing_relay_and_release(self):
        a, b = self.pair("tokA")
        to_b, raw = b.answer()
        to_a, _ = a.answer()
        self.assertEqual(list(json.loads(raw)), ["address", "brFlag", "brServer", "natType"])
        self.assertEqual(to_b, {"address": a.address, "brFlag": "on", "brServer": "on", "natType": ""})
        self.assertEqual(to_a, {"address": b.address, "brFlag": "off", "brServer": "on", "natType": ""})
        clients = self.nodes()["tokA"]["Client"]
        self.assertEqual([c["Address"] for c in clients], [a.address, b.address])
        self.assertEqual(clients[0]["Conn"], {})
        # A third device from a new address is refused; the pair goes on.
        c = Device(self, self.relay_port, token="tokA")
        self.assertEqual(c.answer()[0], {"address": "failed"})
        # Bytes both ways, unchanged.
        a.sock.sendall(b"\x00\x01ping")
        self.assertEqual(b.sock.recv(100), b"\x00\x01ping")
        b.sock.sendall(b"pong")
        self.assertEqual(a.sock.recv(100), b"pong")
        # Closing one closes the other and frees the token.
        a.sock.close()
        self.assertTrue(closed_within(b.sock, 5))
        wait_for(lambda: "tokA" not in self.nodes(), 5, "the token freed")
        d, e = self.pair("tokA")
        self.assertEqual(e.answer()[0]["address"], d.address)

    def test_registrations_whose_connections_end_leave_the_table(self):
        for i in range(4200):  # more than the 4096 tokens the table holds
            with socket.create_connection(("127.0.0.1", self.relay_port), timeout=5) as s:
                s.sendall(json.dumps({"token": f"junk{i}"}).encode())
        wait_for(lambda: not any(t.startswith("junk") for t in self.nodes()), 60, "junk registrations gone")
        a, b = self.pair("tokReal")
        self.assertEqual(b.answer()[0]["address"], a.address)
        self.assertEqual(a.answer()[0]["address"], b.address)

    def test_ipv6_addresses_and_the_doubled_bracket(self):
        a, b = self.pair("tok6", a={"ipv6": "[fd00::a]:12000"}, b={"ipv6": "[fd00::b]:12001"})
        self.assertEqual(b.answer()[0]["address"], "[[fd00::a]:12000")
        self.assertEqual(a.answer()[0]["address"], "[fd00::b]:12001")
        # Only one with IPv6: connection addresses.
        c, d = self.pair("tok6b", a={"ipv6": "[fd00::a]:12000"})
        self.assertEqual(d.answer()[0]["address"], c.address)

    def test_refused_registrations_get_no_answer(self):
        for raw in (b'{"token":""}', b'{"token":1}', b"not json", b'{"brFlag":"on"}'):
            s = socket.create_connection(("127.0.0.1", self.relay_port), timeout=5)
            self.addCleanup(s.close)
            s.sendall(raw)
            self.assertTrue(closed_within(s, 5), raw)
        self.assertNotIn("", self.nodes())

    def test_z_transfer_off(self):
        self.assertEqual(self.call("/start-p2pServer", lport=str(self.relay_port), closeTransfer="off"),
                         (0, "success"))
        try:
            a, b = self.pair("tokOff")
            self.assertEqual(b.answer()[0]["brServer"], "off")
            self.assertEqual(a.answer()[0]["brServer"], "off")
            a.sock.sendall(b"not carried")
            b.sock.settimeout(1)
            with self.assertRaises(socket.timeout):
                b.sock.recv(100)
            self.assertEqual(len(self.nodes()["tokOff"]["Client"]), 2)
        finally:
            self.assertEqual(self.call("/start-p2pServer", lport=str(self.relay_port)), (0, "success"))
        self.assertEqual(self.nodes(), {})  # a start forgets the registrations

    def test_two_slots_one_token_link(self):
        for slot in (0, 1):
            self.assertEqual(self.call("/update-p2pClient", id=str(slot), token="both", name=f"Name{slot + 1}",
                                       brFlag="on"), (0, "success"))
        self.addCleanup(self.stop_slot, 0)
        self.addCleanup(self.stop_slot, 1)
        ok = ("P2P建立成功", "P2P建立成功(中转)")
        self.wait_result(0, ok, 60)
        self.wait_result(1, ok, 60)
        ports = [self.slot(s)["p2pClient"]["exportPort"] for s in (0, 1)]
        self.assertGreaterEqual(ports[0], 11000)
        self.assertGreater(ports[1], ports[0])
        stored = {c["name"]: c["exportPort"] for c in json.loads(self.home.read("conf", "qvhub.cfg"))["p2pClient"]}
        self.assertEqual([stored["Name1"], stored["Name2"]], ports)
        view = self.slot(0)
        self.assertTrue(view["peerFlag"])
        self.assertEqual(view["peerStatus"], "success")
        self.assertEqual(view["localPort"], ports[0])
        # Operations on a running slot.
        self.assertEqual(self.call("/start-p2pClient", id="0"), (1, "already running"))
        self.assertEqual(self.call("/update-p2pClient", id="0", token="x", name="Name1"),
                         (1, "please stop service"))
        # Off: the link ends and the result says so at once.
        self.stop_slot(0)
        self.assertEqual(self.result(0), "服务停止")
        self.assertEqual(self.slot(0)["localPort"], 0)

    def test_handler_answers(self):
        for bad in ("x", "-1", "5"):
            self.assertEqual(self.call("/start-p2pClient", id=bad), (1, f"id({bad}) is error"), bad)
            view = self.admin.json(f"{API}/get-p2pList?id={bad}")
            self.assertEqual((view["errCode"], view["errMsg"]), (1, f"id({bad}) is error"))
        self.assertEqual(self.admin.json(f"{API}/get-p2pList?id=")["id"], 0)
        self.assertEqual(self.call("/update-p2pClientNum", maxP2PClientNum="4"), (1, "update failed(5~100)"))
        self.assertEqual(self.call("/update-p2pClientNum", maxP2PClientNum="101"), (1, "update failed(5~100)"))
        self.assertEqual(self.call("/update-p2pClientNum", maxP2PClientNum="7"), (0, "success"))
        config = self.admin.json(API + "/get-p2pConfig")
        self.assertEqual((config["currentP2PClientNum"], config["maxP2PClientNum"]), (5, 7))
        self.assertEqual(config["p2pServer"]["serverListenPort"], self.relay_port)
        held = free_port()
        h = hold_port(held, "0.0.0.0")
        self.addCleanup(h.close)
        self.assertEqual(self.call("/start-p2pServer", lport=str(held)), (1, f"address already in use({held})"))
        self.assertEqual(self.call("/start-p2pServer", lport="x"), (1, "illegal symbol(x)"))
        # The refused start left the server stopped; start it again for the other tests.
        self.assertEqual(self.call("/start-p2pServer", lport=str(self.relay_port)), (0, "success"))
        # A token with one separator shows as two.
        self.assertEqual(self.call("/update-p2pClient", id="4", token="first@#1@$1@second", name="Name5",
                                   brFlag="off"), (0, "success"))
        self.addCleanup(self.stop_slot, 4)
        view = self.slot(4)
        self.assertEqual((view["token"], view["secondToken"]), ("first", "second"))
        # A new name reaches the stored record, and later saves find it under that name.
        self.stop_slot(4)
        self.assertEqual(self.call("/update-p2pClient", id="4", token="t4", name="Lab five", brFlag="off"),
                         (0, "success"))
        self.stop_slot(4)
        stored = json.loads(self.home.read("conf", "qvhub.cfg"))["p2pClient"][4]
        self.assertEqual((stored["name"], stored["token"], stored["status"]), ("Lab five", "t4", False))
        self.assertEqual(view["p2pServerAddr"], f"127.0.0.1:{self.relay_port}")

    def test_users_are_refused(self):
        bob = self.signed_in("bob", BOB)
        for route in ("/start-p2pServer", "/stop-p2pServer", "/start-p2pClient", "/update-p2pClient",
                      "/update-p2pClientNum"):
            status, _, body = bob.post(API + route, id="0")
            self.assertEqual(json.loads(body), {"errCode": 1010, "errMsg": "没有管理员权限"}, route)
        for route in ("/get-p2pList", "/get-p2pNode", "/get-p2pConfig"):
            self.assertEqual(bob.json(API + route), {"errCode": 1010, "errMsg": "没有管理员权限"}, route)
        nobody = self.browser()
        self.assertEqual(nobody.json(API + "/get-p2pNode"), {"errCode": 1000, "errMsg": "no login"})
        status, _, body = nobody.post(API + "/stop-p2pServer")
        self.assertEqual(json.loads(body), {"errCode": 1000, "errMsg": "未登录"})


class RendezvousExpiryTest(P2PClass):
    relay_port = free_port()
    timings = {"unpairedLimit": 2000}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        start_rendezvous(cls)

    def test_a_device_without_partner_is_closed_after_the_limit(self):
        lonely = Device(self, self.relay_port, token="tokLonely", brFlag="on", natType="")
        wait_for(lambda: "tokLonely" in self.admin.json(API + "/get-p2pNode")["data"], 10, "registered")
        # The page lists the registered device with its address.
        status, _, page = self.admin.get("/get-p2pNode")
        self.assertEqual(status, 200)
        self.assertIn(f"<td>tokLonely</td><td>{lonely.address}</td>", page)
        self.assertTrue(closed_within(lonely.sock, 20))
        self.assertNotIn("tokLonely", self.admin.json(API + "/get-p2pNode")["data"])


class NoRelaySelectedTest(P2PClass):
    """Without a selected relay a slot cannot be configured."""

    def test_choose_a_server_first(self):
        self.assertEqual(self.call("/update-p2pClient", id="", token="t", name="Name1"), (1, "请先选择服务器"))
        self.assertEqual(self.call("/update-p2pClient", id="x", token="t"), (1, "id(x) is error"))
        # A server that was never started: stopping it answers success, the node view null.
        self.assertEqual(self.call("/stop-p2pServer"), (0, "success"))
        self.assertIsNone(self.admin.json(API + "/get-p2pNode")["data"])


if __name__ == "__main__":
    unittest.main()

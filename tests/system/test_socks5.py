"""The SOCKS5 server of the real binary: curl through it, the negotiation as byte tables,
UDP ASSOCIATE over raw sockets and python3-socks, and its settings API. Targets live in
the test's own network namespace (the destination rule refuses loopback)."""

import ipaddress
import json
import socket
import struct
import subprocess
import time
import unittest

from proxycase import PAGE, ProxyClass, closed_within, hold_port, listening, recv_all, recv_exact
from qvfixture import free_port, wait_for
from webstart import curl

USER, PASSWORD = "sockuser", "s0cks:pass"


def addr_bytes(host, port):
    """ATYP + address + port of a request or datagram header."""
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        name = host.encode()
        return bytes([3, len(name)]) + name + struct.pack(">H", port)
    if ip.version == 4:
        return b"\x01" + ip.packed + struct.pack(">H", port)
    return b"\x04" + ip.packed + struct.pack(">H", port)


class Socks5Test(ProxyClass):
    timings = {"udpExchange": 1000, "handshake": 1000}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.socks_port = free_port()

    def run_socks(self, user=USER, password=PASSWORD, **extra):
        form = dict(ip="127.0.0.1", port=str(self.socks_port), username=user, password=password)
        form.update(extra)
        self.assertEqual(self.call("/update-socks5", **form), (0, "success"))

    def setUp(self):
        super().setUp()
        self.run_socks()

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.socks_port), timeout=10)
        self.addCleanup(s.close)
        return s

    def login(self, user=USER, password=PASSWORD):
        """A control connection after the login; (socket, login reply)."""
        s = self.connect()
        s.sendall(b"\x05\x01\x02")
        self.assertEqual(recv_exact(s, 2), b"\x05\x02")
        u, p = user.encode(), password.encode()
        s.sendall(bytes([1, len(u)]) + u + bytes([len(p)]) + p)
        return s, recv_exact(s, 2)

    def request(self, cmd, host, port):
        """The reply to one request after a good login; the connection must then close."""
        s, answer = self.login()
        self.assertEqual(answer, b"\x01\x00")
        s.sendall(bytes([5, cmd, 0]) + addr_bytes(host, port))
        return s, recv_exact(s, 10)

    def test_curl_fetches_a_page_both_ways(self):
        host, port = self.web_target()
        for mode in ("--socks5-hostname", "--socks5"):
            status, body = curl(f"http://{host}:{port}/page.txt", mode,
                                f"127.0.0.1:{self.socks_port}", "--proxy-user",
                                f"{USER}:{PASSWORD}")
            self.assertEqual((status, body), (200, PAGE), mode)
        status, _ = curl(f"http://{host}:{port}/page.txt", "--socks5",
                         f"127.0.0.1:{self.socks_port}", "--proxy-user", f"{USER}:wrong")
        self.assertEqual(status, 0)

    def test_negotiation_byte_table(self):
        # Only method 0x00 offered while credentials are set: still 0x02, then refused.
        s = self.connect()
        s.sendall(b"\x05\x01\x00")
        self.assertEqual(recv_exact(s, 2), b"\x05\x02")
        s.sendall(b"\x01\x04user\x04pass")
        self.assertEqual(recv_exact(s, 2), b"\x01\x01")
        self.assertTrue(closed_within(s, 5))
        for user, password in (("", PASSWORD), (USER, ""), (USER, "wrong")):
            s, answer = self.login(user, password)
            self.assertEqual(answer, b"\x01\x01", (user, password))
            self.assertTrue(closed_within(s, 5))

        peer = self.net.peer if self.net else "10.0.0.1"
        # A label of 64 characters cannot be asked of any resolver: it fails on this machine.
        unresolvable = "x" * 64 + ".test"
        cases = [
            ("BIND", 2, addr_bytes(peer, 80), 0x07),
            ("ATYP 5", 1, b"\x05\x00\x00\x50", 0x08),
            ("empty name", 1, b"\x03\x00\x00\x50", 0x05),
            ("unresolvable name", 1, addr_bytes(unresolvable, 80), 0x04),
            ("127.0.0.1", 1, addr_bytes("127.0.0.1", 80), 0x02),
            ("::ffff:127.0.0.1", 1, addr_bytes("::ffff:127.0.0.1", 80), 0x02),
            ("::1", 1, addr_bytes("::1", 80), 0x02),
            ("localhost", 1, addr_bytes("localhost", 80), 0x02),
            ("0.0.0.0", 1, addr_bytes("0.0.0.0", 80), 0x02),
            ("169.254.1.1", 1, addr_bytes("169.254.1.1", 80), 0x02),
            ("port 0", 1, addr_bytes(peer, 0), 0x02),
        ]
        for name, cmd, tail, rep in cases:
            s, answer = self.login()
            self.assertEqual(answer, b"\x01\x00", name)
            s.sendall(bytes([5, cmd, 0]) + tail)
            self.assertEqual(recv_exact(s, 10), bytes([5, rep, 0, 1, 0, 0, 0, 0, 0, 0]), name)
            self.assertTrue(closed_within(s, 5), name)

    def test_silent_client_is_closed_after_the_step_limit(self):
        # "handshake" is 1 s here, for each step of the negotiation.
        s = self.connect()
        self.assertTrue(closed_within(s, 4))
        s = self.connect()
        s.sendall(b"\x05\x01\x02")
        self.assertEqual(recv_exact(s, 2), b"\x05\x02")
        self.assertTrue(closed_within(s, 4))

    def test_connect_reply_and_relay_to_an_allowed_target(self):
        net = self.need_net()
        port = free_port()
        net.target("echo", port)
        s, reply = self.request(1, net.peer, port)
        self.assertEqual(reply[:4], b"\x05\x00\x00\x01")
        self.assertEqual(reply[4:], socket.inet_aton("127.0.0.1") + struct.pack(">H", self.socks_port))
        s.sendall(b"ping")
        self.assertEqual(recv_exact(s, 4), b"ping")
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(recv_all(s), b"")

    def associate(self):
        """A UDP association asking for 0.0.0.0:0; (control socket, relay address)."""
        s, answer = self.login()
        self.assertEqual(answer, b"\x01\x00")
        s.sendall(b"\x05\x03\x00" + addr_bytes("0.0.0.0", 0))
        reply = recv_exact(s, 10)
        self.assertEqual(reply[:4], b"\x05\x00\x00\x01")
        return s, ("127.0.0.1", struct.unpack(">H", reply[8:10])[0])

    def udp(self, source="127.0.0.1"):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((source, 0))
        u.settimeout(1.5)
        self.addCleanup(u.close)
        return u

    @staticmethod
    def answer(u):
        try:
            return u.recv(70000)
        except socket.timeout:
            return None

    def test_udp_associate_echo_with_header_and_its_sources(self):
        net = self.need_net()
        echo = free_port()
        net.target("udpecho", echo)
        header = b"\x00\x00\x00" + addr_bytes(net.peer, echo)
        control, relay = self.associate()
        # Another source before the client is learned: dropped.
        stranger = self.udp("127.0.0.2")
        stranger.sendto(header + b"early", relay)
        self.assertIsNone(self.answer(stranger))
        client = self.udp()
        client.sendto(header + b"one", relay)
        self.assertEqual(self.answer(client), header + b"echo:one")
        # Learned: the same host on another port is not the client any more.
        other = self.udp()
        other.sendto(header + b"late", relay)
        self.assertIsNone(self.answer(other))
        self.assertIsNone(self.answer(client))
        # Loopback destinations stay out of reach of datagrams too.
        local = self.udp()
        client.sendto(b"\x00\x00\x00" + addr_bytes("127.0.0.1", local.getsockname()[1]) + b"x", relay)
        self.assertIsNone(self.answer(local))
        # Closing the control connection ends the association (when the relay has seen
        # the close: on a loaded machine that may take a while).
        control.close()

        def ended():
            client.sendto(header + b"two", relay)
            return self.answer(client) is None

        wait_for(ended, 20, "the association's end")

    def test_udp_frag_ends_the_association(self):
        net = self.need_net()
        echo = free_port()
        net.target("udpecho", echo)
        control, relay = self.associate()
        client = self.udp()
        client.sendto(b"\x00\x00\x01" + addr_bytes(net.peer, echo) + b"frag", relay)
        self.assertTrue(closed_within(control, 5))
        client.sendto(b"\x00\x00\x00" + addr_bytes(net.peer, echo) + b"after", relay)
        self.assertIsNone(self.answer(client))

    def test_udp_replies_of_a_lapsed_destination_are_dropped(self):
        # The exchange lives 1 s here ("udpExchange"); this echo answers after 2.5 s.
        net = self.need_net()
        slow, fast = free_port(), free_port()
        net.target("udpecho", slow, "2500")
        net.target("udpecho", fast)
        control, relay = self.associate()
        client = self.udp()
        client.settimeout(4)
        client.sendto(b"\x00\x00\x00" + addr_bytes(net.peer, slow) + b"slow", relay)
        client.sendto(b"\x00\x00\x00" + addr_bytes(net.peer, fast) + b"fast", relay)
        self.assertEqual(self.answer(client)[-9:], b"echo:fast")
        self.assertIsNone(self.answer(client))

    def test_udp_through_python3_socks(self):
        net = self.need_net()
        echo = free_port()
        net.target("udpecho", echo)
        script = (
            "import socks, sys\n"
            "s = socks.socksocket(socks.socket.AF_INET, socks.socket.SOCK_DGRAM)\n"
            "s.set_proxy(socks.SOCKS5, '127.0.0.1', int(sys.argv[1]), username=sys.argv[2],"
            " password=sys.argv[3])\n"
            "s.settimeout(5)\n"
            "s.sendto(b'pysocks', (sys.argv[4], int(sys.argv[5])))\n"
            "print(s.recvfrom(4096)[0].decode())\n")
        try:
            out = subprocess.run(["/usr/bin/python3", "-c", script, str(self.socks_port), USER,
                                  PASSWORD, net.peer, str(echo)], capture_output=True,
                                 text=True, timeout=30)
        except FileNotFoundError:
            self.skipTest("/usr/bin/python3 is missing")
        if "No module named 'socks'" in out.stderr:
            self.skipTest("python3-socks is not installed")
        self.assertEqual(out.stdout.strip(), "echo:pysocks", out.stderr)

    def test_settings_answers_and_user_log(self):
        cases = [
            (dict(username="", password="x"), (1, "username  is null and password not null")),
            (dict(username="x", password=""), (1, "password is null")),
            (dict(username="x", password="y", port="0"), (1, "invalid(0)")),
            (dict(username="x", password="y", port="65536"), (1, "invalid(65536)")),
            (dict(username="x", password="y", port="abc"), (1, "illegal symbol(abc)")),
        ]
        for form, want in cases:
            self.assertEqual(self.call("/update-socks5", **form), want, form)
        held = free_port()
        holder = hold_port(held)
        self.addCleanup(holder.close)
        self.assertEqual(self.call("/update-socks5", username=USER, password=PASSWORD,
                                   port=str(held)), (1, "port is occupied"))
        # An address that is not on this machine: the listener cannot open.
        self.assertEqual(self.call("/update-socks5", ip="192.0.2.1", username=USER,
                                   password=PASSWORD, port=str(self.socks_port)),
                         (1, "not running"))
        self.assertEqual(self.view("/get-socks5")["socks5"]["status"], "not running")
        self.run_socks()
        self.assertEqual(self.call("/start-socks5", username=USER, password=PASSWORD,
                                   ip="127.0.0.1"), (0, "success"))
        rows = self.user_log()
        for text in ("update socks5 proxy success",
                     "update socks5 proxy failed, password is null",
                     "update socks5 proxy failed, username  is null and password not null",
                     "update socks5 proxy failed(map[errCode:1 errMsg:invalid(0)])",
                     "update socks5 proxy failed(map[errCode:1 errMsg:port is occupied])",
                     "update socks5 proxy failed(map[errCode:1 errMsg:not running])"):
            level = "INFO" if text.endswith("success") else "WARN"
            self.assertIn((level, "admin", text), rows)

    def test_credentials_change_at_once_and_stay_hidden(self):
        self.run_socks(user="first", password="one")
        self.assertEqual(self.login("first", "one")[1], b"\x01\x00")
        view = self.view("/get-socks5")
        self.assertEqual((view["errCode"], view["socks5Flag"]), (0, True))
        self.assertEqual(view["socks5"]["password"], "***")
        self.assertEqual((view["socks5"]["username"], view["socks5"]["port"],
                          view["socks5"]["status"], view["socks5"]["switch"]),
                         ("first", self.socks_port, "running", True))
        self.assertNotIn("one", json.dumps(view))
        self.run_socks(user="second", password="two")
        self.assertEqual(self.login("first", "one")[1], b"\x01\x01")
        self.assertEqual(self.login("second", "two")[1], b"\x01\x00")
        # "***" sent back by the page keeps the stored password.
        self.run_socks(user="second", password="***")
        self.assertEqual(self.login("second", "two")[1], b"\x01\x00")
        self.assertEqual(self.login("second", "***")[1], b"\x01\x01")
        # Empty ip and port keep the stored ones.
        self.assertEqual(self.call("/update-socks5", username="third", password="three"),
                         (0, "success"))
        self.assertEqual(self.login("third", "three")[1], b"\x01\x00")
        # Both empty: no login at all.
        self.run_socks(user="", password="")
        s = self.connect()
        s.sendall(b"\x05\x01\x00")
        self.assertEqual(recv_exact(s, 2), b"\x05\x00")

    def test_stop_frees_the_port_and_switches_off(self):
        self.assertEqual(self.call("/stop-socks5"), (0, "success"))
        self.assertFalse(listening(self.socks_port))
        socks5 = self.view("/get-socks5")["socks5"]
        self.assertEqual((socks5["switch"], socks5["status"]), (False, "not running"))
        stored = json.loads(self.home.read("conf", "qvhub.cfg"))["socks5"]
        self.assertFalse(stored["switch"])
        self.assertIn(("INFO", "admin", "stop socks5 proxy success"), self.user_log())
        # Stop with the port held by another program: "failed".
        holder = hold_port(self.socks_port)
        self.addCleanup(holder.close)
        self.assertEqual(self.call("/stop-socks5"), (1, "failed"))
        self.assertIn(("WARN", "admin", "stop socks5 proxy failed(map[errCode:1 errMsg:failed])"),
                      self.user_log())
        holder.close()
        wait_for(lambda: not listening(self.socks_port), 10, "port released")

    def test_callers_that_may_not(self):
        self.check_refusals("/get-socks5", ("/update-socks5", "/start-socks5", "/stop-socks5"))
        self.assertTrue(listening(self.socks_port))

    def test_page_route_answers_json_for_api(self):
        status, _, body = self.admin.get("/get-socks5/api")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["socks5"]["port"], self.socks_port)

    def test_zz_restart_honours_the_switch(self):
        self.restart()
        wait_for(lambda: listening(self.socks_port), 20, "SOCKS5 port after a restart")
        self.assertEqual(self.view("/get-socks5")["socks5"]["status"], "running")
        self.assertEqual(self.call("/stop-socks5"), (0, "success"))
        self.restart()
        time.sleep(1)
        self.assertFalse(listening(self.socks_port))
        self.assertEqual(self.view("/get-socks5")["socks5"]["status"], "not running")


if __name__ == "__main__":
    unittest.main()

"""Three real services in a NAT lab of namespaces the test makes: a relay on the lab's
internet, and one instance behind each of two NATs, their first slots sharing a token.
Port-preserving NATs let the punch through; NATs with random ports leave the relay.
Host A's slot maps a TCP and a UDP port to targets on host B's loopback: curl and socat
in host A reach them over either link."""

import subprocess
import sys
import unittest

from p2plab import DIRECT, RELAYED, P2PLab
from qvfixture import end_group, start_group, wait_for

WEB_TARGET, UDP_TARGET = 8081, 9999  # on host B's loopback
WEB_MAPPED, UDP_MAPPED = 18081, 19999  # on host A
MAPPINGS = [
    {"name": "web", "listenPort": WEB_MAPPED, "connectIP": "127.0.0.1", "connectPort": WEB_TARGET,
     "role": 1, "protocol": 0, "status": True, "result": ""},
    {"name": "udp", "listenPort": UDP_MAPPED, "connectIP": "127.0.0.1", "connectPort": UDP_TARGET,
     "role": 1, "protocol": 1, "status": True, "result": ""},
]


class NatLabCase:
    random_ports = False
    ipv6 = False

    @classmethod
    def setUpClass(cls):
        cls.p2p = P2PLab(MAPPINGS, cls.random_ports, cls.ipv6)
        cls.lab, cls.homes = cls.p2p.lab, cls.p2p.homes
        try:
            cls.targets = [
                start_group(["ip", "netns", "exec", cls.lab.ns["hostB"], sys.executable, "-m", "http.server",
                             str(WEB_TARGET), "--bind", "127.0.0.1"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL),
                start_group(["ip", "netns", "exec", cls.lab.ns["hostB"], "socat",
                             f"UDP4-RECVFROM:{UDP_TARGET},bind=127.0.0.1,fork", "EXEC:cat"]),
            ]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in getattr(cls, "targets", []):
            end_group(p)
        cls.p2p.close()

    def linked(self, pattern, timeout):
        self.p2p.linked(pattern, timeout)

    def check_mappings(self):
        wait_for(lambda: self.p2p.listening("hostA", WEB_MAPPED), 30, "host A's TCP mapping listening")
        out = self.lab.exec("hostA", "curl", "-sS", "--max-time", "10", "--retry", "3", "--retry-all-errors",
                            f"http://127.0.0.1:{WEB_MAPPED}/")
        self.assertIn("Directory listing", out.stdout)
        out = self.lab.exec("hostA", "socat", "-t", "3", "-T", "3", "-", f"UDP4:127.0.0.1:{UDP_MAPPED}",
                            stdin="over the lab")
        self.assertEqual(out.stdout, "over the lab")


class PortPreservingNatTest(NatLabCase, unittest.TestCase):
    def test_punched_direct(self):
        self.linked(DIRECT, 60)
        # The SYN watcher (root has CAP_NET_RAW) of the side that dialled first saw the
        # peer's SYN come in through its NAT.
        logs = self.homes[1].service_log() + self.homes[2].service_log()
        self.assertRegex(logs, r"\[2\](10\.1\.0\.2:\d+-198\.18\.0\.3|10\.2\.0\.2:\d+-198\.18\.0\.2):\d+")
        self.check_mappings()


class RandomPortNatTest(NatLabCase, unittest.TestCase):
    random_ports = True

    def test_relayed(self):
        self.linked(RELAYED, 60)
        self.check_mappings()


class Ipv6NatTest(NatLabCase, unittest.TestCase):
    """Both hosts have routed IPv6 addresses: the second to register waits ("[["), the
    first dials its listener."""
    ipv6 = True

    def test_the_waiting_side_is_dialled(self):
        self.linked(DIRECT, 60)
        logs = [h.service_log() for h in self.homes[1:]]
        waiting = [log for log in logs if "get peer ipaddr:[[" in log]
        self.assertEqual(len(waiting), 1)
        self.assertNotIn("request failed", waiting[0])
        self.assertRegex("".join(logs), r"get peer ipaddr:\[fd00:0:0:[ab]::2\]:12000")


if __name__ == "__main__":
    unittest.main()

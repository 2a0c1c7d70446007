"""Three real services in a NAT lab of namespaces the test makes: a relay on the lab's
internet, and one instance behind each of two NATs, their first slots sharing a token.
Port-preserving NATs let the punch through; NATs with random ports leave the relay.
Host A's slot maps a TCP and a UDP port to targets on host B's loopback: curl and socat
in host A reach them over either link."""

import json
import os
import re
import subprocess
import sys
import unittest

from netns import NatLab
from qvfixture import ProgramDir, wait_for

RELAY_PORT = 6999


ECHO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "echo_peer.py")
ECHO_PORT = 8080
WEB_TARGET, UDP_TARGET = 8081, 9999  # on host B's loopback
WEB_MAPPED, UDP_MAPPED = 18081, 19999  # on host A
MAPPINGS = [
    {"name": "web", "listenPort": WEB_MAPPED, "connectIP": "127.0.0.1", "connectPort": WEB_TARGET,
     "role": 1, "protocol": 0, "status": True, "result": ""},
    {"name": "udp", "listenPort": UDP_MAPPED, "connectIP": "127.0.0.1", "connectPort": UDP_TARGET,
     "role": 1, "protocol": 1, "status": True, "result": ""},
]


def installation(lab, ns, echo=None, **cfg):
    home = ProgramDir()
    if echo:
        home.set_endpoints(echoIPv6=[echo])
    config = json.loads(home.read("conf", "service.json"))
    config["p2pTimings"] = {"punchConnect": 1000, "refusedPause": 1000, "serverRetry": 1000}
    home.write_json(os.path.join("conf", "service.json"), config)
    settings = {"admin": {"username": "admin", "webPort": 8866 + 1000, "webdavSwitch": False}}
    settings.update(cfg)
    home.write_json(os.path.join("conf", "qvhub.cfg"), settings)
    lab.start(ns, home)
    return home


class NatLabCase:
    random_ports = False
    ipv6 = False

    @classmethod
    def setUpClass(cls):
        cls.lab = NatLab(cls.random_ports, cls.ipv6)
        cls.homes, cls.echo = [], None
        try:
            echo = None
            if cls.ipv6:
                cls.echo = subprocess.Popen(["ip", "netns", "exec", cls.lab.ns["inet"], sys.executable, ECHO,
                                             "::", str(ECHO_PORT)], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, text=True)
                if not cls.echo.stdout.readline().strip():
                    raise AssertionError("the echo service did not start")
                echo = f"http://[{NatLab.RELAY6}]:{ECHO_PORT}/"
            cls.homes.append(installation(cls.lab, "inet", p2pServer={
                "index": 1, "serverListenPort": RELAY_PORT, "serverStatus": True}))
            wait_for(lambda: f"listen :{RELAY_PORT} succcess" in cls.homes[0].service_log(), 60, "the relay")
            slot = {"name": "Name1", "token": "lab-token", "status": True, "brFlag": True}
            target = {"name": "relay", "ip": NatLab.RELAY, "p2pServerPort": RELAY_PORT}
            for ns in ("hostA", "hostB"):
                mapped = dict(slot, P2PMappingPort=MAPPINGS) if ns == "hostA" else slot
                cls.homes.append(installation(cls.lab, ns, echo, target=target, p2pClient=[mapped]))
            cls.targets = [
                subprocess.Popen(["ip", "netns", "exec", cls.lab.ns["hostB"], sys.executable, "-m", "http.server",
                                  str(WEB_TARGET), "--bind", "127.0.0.1"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL),
                subprocess.Popen(["ip", "netns", "exec", cls.lab.ns["hostB"], "socat",
                                  f"UDP4-RECVFROM:{UDP_TARGET},bind=127.0.0.1,fork", "EXEC:cat"]),
            ]
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for p in getattr(cls, "targets", []):
            p.terminate()
            p.wait(10)
        for home in getattr(cls, "homes", []):
            home.remove()
        if getattr(cls, "echo", None):
            cls.echo.stdin.close()
            cls.echo.wait(10)
            cls.echo.stdout.close()
        cls.lab.close()

    def linked(self, pattern, timeout):
        for home in self.homes[1:]:
            wait_for(lambda: re.search(pattern, home.service_log(), re.M), timeout, pattern)


    def check_mappings(self):
        wait_for(self.mapped, 30, "host A's TCP mapping listening")
        out = self.lab.exec("hostA", "curl", "-sS", "--max-time", "10", "--retry", "3", "--retry-all-errors",
                            f"http://127.0.0.1:{WEB_MAPPED}/")
        self.assertIn("Directory listing", out.stdout)
        out = self.lab.exec("hostA", "socat", "-t", "3", "-T", "3", "-", f"UDP4:127.0.0.1:{UDP_MAPPED}",
                            stdin="over the lab")
        self.assertEqual(out.stdout, "over the lab")

    def mapped(self):
        return subprocess.run(
            ["ip", "netns", "exec", self.lab.ns["hostA"], "ss", "-Htln", f"sport = :{WEB_MAPPED}"],
            capture_output=True, text=True).stdout.strip() != ""


class PortPreservingNatTest(NatLabCase, unittest.TestCase):
    def test_punched_direct(self):
        self.linked(r"P2P建立成功\s*$", 60)
        # The SYN watcher (root has CAP_NET_RAW) of the side that dialled first saw the
        # peer's SYN come in through its NAT.
        logs = self.homes[1].service_log() + self.homes[2].service_log()
        self.assertRegex(logs, r"\[2\](10\.1\.0\.2:\d+-198\.18\.0\.3|10\.2\.0\.2:\d+-198\.18\.0\.2):\d+")
        self.check_mappings()


class RandomPortNatTest(NatLabCase, unittest.TestCase):
    random_ports = True

    def test_relayed(self):
        self.linked(r"P2P建立成功\(中转\)\s*$", 60)
        self.check_mappings()


class Ipv6NatTest(NatLabCase, unittest.TestCase):
    """Both hosts have routed IPv6 addresses: the second to register waits ("[["), the
    first dials its listener."""
    ipv6 = True

    def test_the_waiting_side_is_dialled(self):
        self.linked(r"P2P建立成功\s*$", 60)
        logs = [h.service_log() for h in self.homes[1:]]
        waiting = [log for log in logs if "get peer ipaddr:[[" in log]
        self.assertEqual(len(waiting), 1)
        self.assertNotIn("request failed", waiting[0])
        self.assertRegex("".join(logs), r"get peer ipaddr:\[fd00:0:0:[ab]::2\]:12000")


if __name__ == "__main__":
    unittest.main()

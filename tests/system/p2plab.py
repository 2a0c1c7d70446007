"""Three real services in a NatLab: a rendezvous server on the lab's internet and one
installation behind each NAT, their first slots sharing a token; host A's slot carries
the given mappings. The NAT lab test and the P2P mapping benchmark share it."""

import json
import os
import re
import subprocess
import sys

from netns import NatLab
from qvfixture import ProgramDir, wait_for

RELAY_PORT = 6999
ECHO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes", "echo_peer.py")
ECHO_PORT = 8080
DIRECT = r"P2P建立成功\s*$"
RELAYED = r"P2P建立成功\(中转\)\s*$"


def installation(lab, ns, echo=None, timings=None, **cfg):
    home = ProgramDir()
    if echo:
        home.set_endpoints(echoIPv6=[echo])
    config = json.loads(home.read("conf", "service.json"))
    config["p2pTimings"] = {"punchConnect": 1000, "refusedPause": 1000, "serverRetry": 1000, **(timings or {})}
    home.write_json(os.path.join("conf", "service.json"), config)
    settings = {"admin": {"username": "admin", "webPort": 8866 + 1000, "webdavSwitch": False}}
    settings.update(cfg)
    home.write_json(os.path.join("conf", "qvhub.cfg"), settings)
    lab.start(ns, home)
    return home


class P2PLab:
    """homes: the relay's installation, then host A's and host B's. With ipv6 an echo
    service on the lab's internet tells the hosts their IPv6 addresses."""

    def __init__(self, mappings, random_ports=False, ipv6=False, timings=None):
        self.lab = NatLab(random_ports, ipv6)
        self.homes, self.echo = [], None
        try:
            echo = None
            if ipv6:
                self.echo = subprocess.Popen(["ip", "netns", "exec", self.lab.ns["inet"], sys.executable, ECHO,
                                              "::", str(ECHO_PORT)], stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, text=True)
                if not self.echo.stdout.readline().strip():
                    raise AssertionError("the echo service did not start")
                echo = f"http://[{NatLab.RELAY6}]:{ECHO_PORT}/"
            self.homes.append(installation(self.lab, "inet", timings=timings, p2pServer={
                "index": 1, "serverListenPort": RELAY_PORT, "serverStatus": True}))
            wait_for(lambda: f"listen :{RELAY_PORT} succcess" in self.homes[0].service_log(), 60, "the relay")
            slot = {"name": "Name1", "token": "lab-token", "status": True, "brFlag": True}
            target = {"name": "relay", "ip": NatLab.RELAY, "p2pServerPort": RELAY_PORT}
            for ns in ("hostA", "hostB"):
                mapped = dict(slot, P2PMappingPort=mappings) if ns == "hostA" else slot
                self.homes.append(installation(self.lab, ns, echo, timings, target=target, p2pClient=[mapped]))
        except BaseException:
            self.close()
            raise

    def linked(self, pattern, timeout):
        """Waits until both hosts' logs end a line with the pattern (DIRECT or RELAYED)."""
        for home in self.homes[1:]:
            wait_for(lambda: re.search(pattern, home.service_log(), re.M), timeout, pattern)

    def listening(self, ns, port):
        return subprocess.run(["ip", "netns", "exec", self.lab.ns[ns], "ss", "-Htln", f"sport = :{port}"],
                              capture_output=True, text=True).stdout.strip() != ""

    def close(self):
        for home in self.homes:
            home.remove()
        self.homes = []
        if self.echo:
            self.echo.stdin.close()
            self.echo.wait(10)
            self.echo.stdout.close()
            self.echo = None
        self.lab.close()

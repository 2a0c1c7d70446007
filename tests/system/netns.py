"""A network namespace of the test's own, joined to this one by a veth pair with addresses
of a private range. Targets inside it are what the proxies' destination rule admits
(loopback is refused), and no traffic leaves the machine."""

import os
import subprocess
import sys
import time
import unittest

TARGETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nettargets.py")


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


class TestNet:
    """host: this side's address; peer: the namespace's; dead: an address on the link
    that nobody answers (its connects hang)."""

    def __init__(self):
        tag = f"{os.getpid() % 100000}"
        self.ns = f"qvt{tag}"
        self.outer, self.inner = f"qvh{tag}", f"qvn{tag}"
        # A /29 of 10.200.0.0/13 picked by the process id, so test classes running side by
        # side get networks of their own.
        used = _ip("-4", "-o", "addr", check=False).stdout
        pid = os.getpid()
        net = next(n for n in (f"10.{200 + (pid + i) % 8}.{(pid + i) // 8 % 256}.{(pid + i) // 2048 % 32 * 8}"
                               for i in range(0, 4096, 7))
                   if n.rsplit(".", 1)[0] + "." + str(int(n.rsplit(".", 1)[1]) + 1) not in used)
        base, last = net.rsplit(".", 1)
        self.host = f"{base}.{int(last) + 1}"
        self.peer = f"{base}.{int(last) + 2}"
        self.dead = f"{base}.{int(last) + 5}"
        self.procs = []
        try:
            _ip("netns", "add", self.ns)
        except (OSError, subprocess.CalledProcessError) as e:
            raise unittest.SkipTest(f"no network namespace can be made here ({e}); "
                                    "the proxy targets need one") from e
        try:
            _ip("link", "add", self.outer, "type", "veth", "peer", "name", self.inner)
            _ip("link", "set", self.inner, "netns", self.ns)
            _ip("addr", "add", f"{self.host}/29", "dev", self.outer)
            _ip("link", "set", self.outer, "up")
            self.exec_ip("addr", "add", f"{self.peer}/29", "dev", self.inner)
            self.exec_ip("link", "set", self.inner, "up")
            self.exec_ip("link", "set", "lo", "up")
        except subprocess.CalledProcessError as e:
            self.close()
            raise unittest.SkipTest(f"the test network could not be set up: {e.stderr}") from e

    def exec_ip(self, *args):
        _ip("-n", self.ns, *args)

    def start(self, *cmd):
        """A program inside the namespace, ended by close()."""
        p = subprocess.Popen(["ip", "netns", "exec", self.ns, *cmd], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(p)
        return p

    def target(self, kind, port, *args):
        """A target of nettargets.py on the namespace's address; waits until it is bound."""
        p = self.start(sys.executable, TARGETS, kind, self.peer, str(port), *args)
        if p.stdout.readline().strip() != "ready":
            raise AssertionError(f"target {kind} did not start")
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            for f in (p.stdin, p.stdout):
                if f:
                    f.close()
        self.procs = []
        _ip("link", "del", self.outer, check=False)
        _ip("netns", "del", self.ns, check=False)
        time.sleep(0.05)

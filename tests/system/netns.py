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


class NatLab:
    """A small internet of the test's own: namespace "inet" holds a bridge (198.18.0.1/24,
    where the relay runs); natA and natB hang on it (198.18.0.2, .3) and masquerade the
    hosts behind them (hostA 10.1.0.2, hostB 10.2.0.2), dropping unsolicited inbound
    packets (as routers do: no reset that would end the peer's attempt early).
    random_ports makes the NATs pick a random source port for every connection. With ipv6
    the hosts also get routed ULA addresses (fd00:0:0:a::2, fd00:0:0:b::2; the relay
    fd00:0:0:1::1), forwarded without translation or filter."""

    RELAY, NAT_A, NAT_B, HOST_A, HOST_B = "198.18.0.1", "198.18.0.2", "198.18.0.3", "10.1.0.2", "10.2.0.2"

    RELAY6, HOST_A6, HOST_B6 = "fd00:0:0:1::1", "fd00:0:0:a::2", "fd00:0:0:b::2"

    def __init__(self, random_ports=False, ipv6=False):
        self.ipv6 = ipv6
        tag = f"{os.getpid() % 100000}"
        self.tag = tag
        self.ns = {k: f"qv{k}{tag}" for k in ("inet", "natA", "natB", "hostA", "hostB")}
        self.made = []
        try:
            for name in self.ns.values():
                _ip("netns", "add", name)
                self.made.append(name)
        except (OSError, subprocess.CalledProcessError) as e:
            self.close()
            raise unittest.SkipTest(f"no network namespace can be made here ({e}); the NAT lab needs five") from e
        if subprocess.run(["which", "nft"], capture_output=True).returncode != 0:
            self.close()
            raise unittest.SkipTest("nft (Debian package nftables) is missing; the NAT lab needs it")
        try:
            self._build(random_ports)
        except BaseException as e:
            self.close()
            raise AssertionError(f"the NAT lab could not be set up: {getattr(e, 'stderr', e)}") from e

    def ip(self, ns, *args):
        _ip("-n", self.ns[ns], *args)

    def exec(self, ns, *cmd, stdin=None):
        return subprocess.run(["ip", "netns", "exec", self.ns[ns], *cmd], input=stdin,
                              capture_output=True, text=True, check=True)

    def _veth(self, a_ns, a_name, b_ns, b_name):
        _ip("link", "add", a_name, "type", "veth", "peer", "name", b_name)
        _ip("link", "set", a_name, "netns", self.ns[a_ns])
        _ip("link", "set", b_name, "netns", self.ns[b_ns])

    def _build(self, random_ports):
        for ns in self.ns:
            self.ip(ns, "link", "set", "lo", "up")
        self.ip("inet", "link", "add", "br0", "type", "bridge")
        self.ip("inet", "addr", "add", f"{self.RELAY}/24", "dev", "br0")
        self.ip("inet", "link", "set", "br0", "up")
        if self.ipv6:
            self.ip("inet", "-6", "addr", "add", f"{self.RELAY6}/64", "dev", "br0", "nodad")
            # The lab's internet routes between the two prefixes.
            self.exec("inet", "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")
        for side, nat, host, wan_ip, lan in (("a", "natA", "hostA", self.NAT_A, "10.1.0"),
                                             ("b", "natB", "hostB", self.NAT_B, "10.2.0")):
            wan, port = f"q{side}w{self.tag}", f"q{side}p{self.tag}"
            lan_in, lan_out = f"q{side}l{self.tag}", f"q{side}h{self.tag}"
            self._veth(nat, wan, "inet", port)
            self.ip("inet", "link", "set", port, "master", "br0")
            self.ip("inet", "link", "set", port, "up")
            self.ip(nat, "addr", "add", f"{wan_ip}/24", "dev", wan)
            self.ip(nat, "link", "set", wan, "up")
            self._veth(nat, lan_in, host, lan_out)
            self.ip(nat, "addr", "add", f"{lan}.1/24", "dev", lan_in)
            self.ip(nat, "link", "set", lan_in, "up")
            self.ip(host, "addr", "add", f"{lan}.2/24", "dev", lan_out)
            self.ip(host, "link", "set", lan_out, "up")
            self.ip(host, "route", "add", "default", "via", f"{lan}.1")
            self.exec(nat, "sysctl", "-qw", "net.ipv4.ip_forward=1")
            rules = f"""table ip lab {{
  chain masq {{ type nat hook postrouting priority 100; oifname "{wan}" masquerade {"fully-random" if random_ports else ""}; }}
  chain inbound {{ type filter hook forward priority 0; policy accept;
    iifname "{wan}" ct state established,related accept
    iifname "{wan}" drop
  }}
  chain own {{ type filter hook input priority 0; policy accept;
    iifname "{wan}" ct state established,related accept
    iifname "{wan}" drop
  }}
}}
"""
            self.exec(nat, "nft", "-f", "-", stdin=rules)
            if self.ipv6:
                n = 2 if side == "a" else 3
                prefix = f"fd00:0:0:{side}::"
                self.ip(nat, "-6", "addr", "add", f"fd00:0:0:1::{n}/64", "dev", wan, "nodad")
                self.ip(nat, "-6", "addr", "add", f"{prefix}1/64", "dev", lan_in, "nodad")
                self.ip(host, "-6", "addr", "add", f"{prefix}2/64", "dev", lan_out, "nodad")
                self.ip(host, "-6", "route", "add", "default", "via", f"{prefix}1")
                self.ip(nat, "-6", "route", "add", "default", "via", self.RELAY6)
                self.ip("inet", "-6", "route", "add", f"{prefix}/64", "via", f"fd00:0:0:1::{n}")
                self.exec(nat, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")

    def start(self, ns, program_dir, *args):
        """A service of ProgramDir inside a namespace (ip netns exec runs it in place)."""
        program_dir._out = open(program_dir.file("out.txt"), "w+b")
        program_dir.proc = subprocess.Popen(["ip", "netns", "exec", self.ns[ns], program_dir.exe, *args],
                                            cwd=program_dir.path, env=program_dir.env(),
                                            stdout=program_dir._out, stderr=subprocess.STDOUT)
        return program_dir.proc

    def close(self):
        for name in reversed(self.made):
            _ip("netns", "del", name, check=False)
        self.made = []

#!/usr/bin/env python3
"""Measures a TCP P2P mapping with one and with eight iperf3 streams, beside direct
loopback iperf3 and a chain of as many socat hops on loopback.

Relayed: two slots of one service linked through its own rendezvous server, slot 0
mapping a local port to an iperf3 server that slot 1 dials (an nftables rule drops the
punches between the slots' export ports, so both fall back to the server's relay; on
loopback a punch between two slots succeeds only by chance); three hops (slot 0, the
relay, slot 1). Everything runs in a network namespace of its own (loopback only).

Direct: the NAT lab of the system tests (tests/system/p2plab.py: a rendezvous server on
the lab's internet, host A and host B behind port-preserving NATs, punched to a direct
link); host A maps a port to an iperf3 server on host B's loopback; two hops (the two
slots), the socat chain and direct loopback in host A. The lab's own path without the
mapping (iperf3 from host A to the lab's internet through NAT A) is shown beside it.

Usage: bench/p2p_mapping_vs_socat.py [--seconds S] [--binary PATH] [--only relayed|direct]
Builds build/bench (Release) first, unless --binary names the service to measure; needs
root (ip netns, nft), iperf3 and socat (scripts/deps.sh --bench)."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from benchlib import REPO, _ENDPOINTS, build_bench
sys.path.insert(0, os.path.join(REPO, "tests", "system"))
import qvfixture  # noqa: E402
from netns import NatLab  # noqa: E402
from p2plab import DIRECT, P2PLab  # noqa: E402

SERVER_PORT, WEB_PORT, TARGET, MAPPED = 16999, 18866, 15201, 15202
HOPS = (15301, 15302, 15303)
# The slots' export ports start at 11000: a punch goes from one to the other.
NO_PUNCH = """table inet bench {
  chain in { type filter hook input priority 0; policy accept;
    tcp sport 11000-11999 tcp dport 11000-11999 drop
  }
}
"""


def netns(ns, *cmd, **kw):
    return subprocess.run(["ip", "netns", "exec", ns, *cmd], **kw)


def spawn(ns, *cmd):
    return subprocess.Popen(["ip", "netns", "exec", ns, *cmd], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def listening(ns, port):
    out = netns(ns, "ss", "-Htln", f"sport = :{port}", capture_output=True, text=True)
    return out.stdout.strip() != ""


def wait(what, predicate, timeout=90):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.2)
    sys.exit(f"{what} did not happen within {timeout} s")


def iperf(ns, port, seconds, streams, host="127.0.0.1"):
    for _ in range(10):  # the server may still be closing the previous test
        out = netns(ns, "iperf3", "-c", host, "-p", str(port), "-t", str(seconds), "-P", str(streams),
                    "-J", capture_output=True, text=True)
        result = json.loads(out.stdout or "{}")
        if "busy" not in result.get("error", ""):
            break
        time.sleep(1)
    if out.returncode != 0 or "error" in result:
        sys.exit(f"iperf3 -P{streams} to {port}: {result.get('error', out.stderr)}")
    return result["end"]["sum_received"]["bits_per_second"] / 1e9


def start_service(ns, binary, home):
    for d in ("conf", "log"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    exe = os.path.join(home, "qvhub-service")
    shutil.copy2(binary, exe)
    mapping = {"name": "iperf", "listenPort": MAPPED, "connectIP": "127.0.0.1", "connectPort": TARGET,
               "role": 1, "protocol": 0, "status": True, "result": ""}
    slots = [{"name": "Name1", "token": "bench", "status": True, "brFlag": True, "P2PMappingPort": [mapping]},
             {"name": "Name2", "token": "bench", "status": True, "brFlag": True}]
    cfg = {"admin": {"webPort": WEB_PORT, "loAuthLogin": True, "webdavSwitch": False},
           "p2pServer": {"index": 1, "serverListenPort": SERVER_PORT, "serverStatus": True},
           "target": {"name": "relay", "ip": "127.0.0.1", "p2pServerPort": SERVER_PORT},
           "p2pClient": slots}
    with open(os.path.join(home, "conf", "qvhub.cfg"), "w") as f:
        json.dump(cfg, f)
    with open(os.path.join(home, "conf", "service.json"), "w") as f:
        json.dump({"endpoints": _ENDPOINTS,
                   "p2pTimings": {"punchConnect": 200, "punchGap": 50, "mappingStart": 100}}, f)
    return subprocess.Popen(["ip", "netns", "exec", ns, exe], cwd=home, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def service_log(home):
    try:
        with open(os.path.join(home, "log", "qvhub-service.txt"), encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def socat_chain(ns, hops, to):
    """hops socat forwarders on loopback, the last to port `to`; the first hop's port."""
    procs = []
    for i, port in enumerate(hops):
        nxt = hops[i + 1] if i + 1 < len(hops) else to
        procs.append(spawn(ns, "socat", f"TCP-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr", f"TCP:127.0.0.1:{nxt}"))
        wait("socat", lambda: listening(ns, port))
    return procs


def row(name, streams, direct, socat, hops, mapped):
    print(f"{name:>8} {streams:>8} {direct:>8.2f} {socat:>7.2f} x{hops} {mapped:>8.2f} "
          f"{mapped / direct:>8.2f} {mapped / socat:>7.2f}", flush=True)


def relayed(binary, seconds):
    ns = f"qvbench{os.getpid()}"
    subprocess.run(["ip", "netns", "add", ns], check=True)
    procs = []
    try:
        netns(ns, "ip", "link", "set", "lo", "up", check=True)
        procs.append(spawn(ns, "iperf3", "-s", "-p", str(TARGET)))
        wait("iperf3 -s", lambda: listening(ns, TARGET))
        procs += socat_chain(ns, HOPS, TARGET)
        netns(ns, "nft", "-f", "-", input=NO_PUNCH, text=True, check=True)
        home = tempfile.mkdtemp(prefix="qvhub-bench-p2p-")
        service = start_service(ns, binary, home)
        try:
            wanted = re.compile(r"P2P建立成功\(中转\)\s*$", re.M)
            wait("the link", lambda: len(wanted.findall(service_log(home))) >= 2)
            wait("the mapping", lambda: listening(ns, MAPPED))
            for streams in (1, 8):
                direct = iperf(ns, TARGET, seconds, streams)
                socat = iperf(ns, HOPS[0], seconds, streams)
                mapped = iperf(ns, MAPPED, seconds, streams)
                row("relayed", streams, direct, socat, len(HOPS), mapped)
        finally:
            service.terminate()
            service.wait(10)
            shutil.rmtree(home, ignore_errors=True)
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)
        subprocess.run(["ip", "netns", "del", ns])


def direct_link(binary, seconds):
    qvfixture.SERVICE_BIN = binary
    mapping = {"name": "iperf", "listenPort": MAPPED, "connectIP": "127.0.0.1", "connectPort": TARGET,
               "role": 1, "protocol": 0, "status": True, "result": ""}
    try:
        lab = P2PLab([mapping], timings={"mappingStart": 100})
    except unittest.SkipTest as e:
        print(f"  direct: no NAT lab here ({e})")
        return
    procs = []
    try:
        ns = lab.lab.ns
        for host in ("hostA", "hostB"):
            procs.append(spawn(ns[host], "iperf3", "-s", "-p", str(TARGET)))
            wait("iperf3 -s", lambda: listening(ns[host], TARGET))
        procs.append(spawn(ns["inet"], "iperf3", "-s", "-p", str(TARGET)))
        wait("iperf3 -s", lambda: listening(ns["inet"], TARGET))
        procs += socat_chain(ns["hostA"], HOPS[1:], TARGET)
        lab.linked(DIRECT, 90)
        wait("the mapping", lambda: listening(ns["hostA"], MAPPED))
        for streams in (1, 8):
            direct = iperf(ns["hostA"], TARGET, seconds, streams)
            socat = iperf(ns["hostA"], HOPS[1], seconds, streams)
            mapped = iperf(ns["hostA"], MAPPED, seconds, streams)
            path = iperf(ns["hostA"], TARGET, seconds, streams, host=NatLab.RELAY)
            row("direct", streams, direct, socat, len(HOPS) - 1, mapped)
            print(f"{'':>8} {'':>8} the lab's path, host A to its internet, no mapping: {path:.2f}", flush=True)
    finally:
        for p in procs:
            p.terminate()
            p.wait(10)
        lab.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--binary", help="a qvhub-service to measure instead of the bench build's")
    ap.add_argument("--only", choices=("relayed", "direct"), help="one link kind only")
    args = ap.parse_args()
    for tool in ("iperf3", "socat", "nft"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/deps.sh --bench")
    binary = os.path.abspath(args.binary or os.path.join(build_bench("qvhub-service"), "src", "service",
                                                          "qvhub-service"))
    print(f"load average (1, 5, 15 min) before: {load()}; {os.cpu_count()} CPUs")
    print(f"iperf3, {args.seconds} s each, Gbit/s")
    print(f"{'link':>8} {'streams':>8} {'direct':>8} {'socat':>10} {'mapping':>8} "
          f"{'/direct':>8} {'/socat':>7}")
    if args.only != "direct":
        relayed(binary, args.seconds)
    if args.only != "relayed":
        direct_link(binary, args.seconds)
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()

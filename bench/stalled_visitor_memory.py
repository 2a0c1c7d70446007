#!/usr/bin/env python3
"""Memory per held-open visitor that stops reading: N visitors (receive buffer 4 KiB) each ask
a target that sends without end and never read its answer. Measured as the growth of the
resident memory of both installations (A relays, B publishes) through a relay mapping, beside
nginx's stream proxy holding as many. A tunnel's visitor that lets its own queue overflow is
closed, so the tunnel holds none of them for long; its figure is printed for comparison.

Usage: bench/stalled_visitor_memory.py [--visitors N] [--settle S] [--binary PATH]
Builds build/bench (Release) first, unless --binary names the service to measure; needs
nginx (scripts/deps.sh --bench)."""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from benchlib import REPO, build_bench, free_port, wait_port
from tunnel_vs_socat_nginx import children_rss, nginx_stream, publish, setup_pair

FIREHOSE = """
import asyncio, sys
CHUNK = b"f" * 65536
async def handle(reader, writer):
    await reader.read(100)
    try:
        while True:
            writer.write(CHUNK)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    writer.close()
async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", int(sys.argv[1]), backlog=4096)
    await server.serve_forever()
asyncio.run(main())
"""


def stalled(port, count):
    """count visitors that ask once and never read (as the system test makes them)."""
    from test_relay_stalled_visitors import stalled_visitors  # noqa: E402  tests/system
    return stalled_visitors(port, count)


def growth(port, pids, count, settle):
    """KiB per stalled visitor of the processes' RSS (their sum, and each process's), and how
    many were still open."""
    for s in stalled(port, 5):  # first use: what every later one shares
        s.close()
    time.sleep(1)
    before = [children_rss(p) for p in pids]
    held = stalled(port, count)
    time.sleep(settle)  # every pipe runs into its stalled writer
    after = [children_rss(p) for p in pids]
    each = [(a - b) / count for a, b in zip(after, before)]
    if len(pids) > 1:
        print("    per process, KiB per visitor: " + ", ".join(f"{e:.1f}" for e in each))
    before, after = sum(before), sum(after)
    alive = 0
    for s in held:
        s.setblocking(False)
        try:
            alive += s.recv(1, socket.MSG_PEEK) != b""
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
        s.close()
    return (after - before) / count, each, alive


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--visitors", type=int, default=500)
    ap.add_argument("--settle", type=float, default=5.0)
    ap.add_argument("--binary", help="a qvhub-service to measure instead of the bench build's")
    args = ap.parse_args()
    if not shutil.which("nginx"):
        sys.exit("nginx is missing: scripts/deps.sh --bench")
    binary = args.binary or os.path.join(build_bench("qvhub-service"), "src", "service", "qvhub-service")
    os.environ["QVHUB_SERVICE_BIN"] = binary
    sys.path.insert(0, os.path.join(REPO, "tests", "system"))
    procs = []
    pair = setup_pair()
    workdir = tempfile.mkdtemp(prefix="qvhub-bench-stalled-")
    try:
        target = free_port()
        procs.append(subprocess.Popen([sys.executable, "-c", FIREHOSE, str(target)]))
        wait_port(target)
        pids = [pair.a.home.proc.pid, pair.b.home.proc.pid]
        print(f"memory per stalled visitor ({args.visitors} held, {args.settle:.0f} s), KiB")
        mapping_kib, mapping_each, alive = growth(pair.b.publish("firehose", target), pids,
                                                  args.visitors, args.settle)
        print(f"  relay mapping (A + B): {mapping_kib:8.2f}   still open: {alive}", flush=True)
        tunnel_kib, _, alive = growth(publish(pair, "firehose", target), pids, args.visitors,
                                      args.settle)
        print(f"  tunnel (A + B):        {tunnel_kib:8.2f}   still open: {alive}", flush=True)
        nginx_port = free_port()
        nginx = nginx_stream(nginx_port, target, workdir)
        procs.append(nginx)
        wait_port(nginx_port)
        nginx_kib, _, alive = growth(nginx_port, [nginx.pid], args.visitors, args.settle)
        print(f"  nginx stream:          {nginx_kib:8.2f}   still open: {alive}")
        if nginx_kib > 0:
            # nginx is one proxy hop; each installation is one hop of ours.
            print(f"  relay mapping / nginx: {mapping_kib / nginx_kib:.2f}   per installation: "
                  f"A {mapping_each[0] / nginx_kib:.2f}, B {mapping_each[1] / nginx_kib:.2f}")
    finally:
        for p in procs:
            p.terminate()
            p.wait()
        pair.remove()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()

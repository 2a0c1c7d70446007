#!/usr/bin/env python3
"""Measures the port mapping's data pipe with iperf3, one stream and eight, in one run:
- direct: iperf3 client straight to the iperf3 server on loopback (the limit);
- socat x2: a chain of two socat relays (TCP-LISTEN:...,fork,reuseaddr);
- production: two Release services joined through the web API (tests/system/relaypair.py);
  B publishes the iperf3 server through A's mapping server, the client dials A's public
  port (the pipe as installations run it: encrypted);
- plain, gzip: bench/relay_pipe_host, the same mapping server and client code in one
  process with those pipe flags.
Relayed paths run with random payload (iperf3's default) and text (--repeating-payload).
--baseline PATH adds another build's relay_pipe_host in plain mode ("baseline"), run after
plain; --baseline-service PATH adds a pair of another build's services ("production
baseline"), run after production; --only leaves out the other paths (direct always runs).
Prints Gbit/s, each path's ratio to direct, the relay processes' CPU seconds per GB carried
(both installations for production; the host for plain and gzip), which a loaded machine
moves much less than the rates, and the load average before and after.

Usage: bench/relay_pipe.py [--seconds 10] [--baseline PATH] [--only plain,...] [--rounds N]
Builds build/bench (Release) first; needs iperf3 and socat."""

import argparse
import json
import os
import subprocess
import sys
import time

from benchlib import REPO, build_bench, cpu_seconds, free_port, stop

sys.path.insert(0, os.path.join(REPO, "tests", "system"))


def wait_listening(port):
    """Waits for a listener without connecting: iperf3 takes any connection for a client."""
    for _ in range(1200):
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for line in f.readlines()[1:]:
                    local, state = line.split()[1], line.split()[3]
                    if local.endswith(f":{port:04X}") and state == "0A":
                        return
        time.sleep(0.05)
    sys.exit(f"port {port} did not open")


def iperf(path, port, seconds, streams, text, pids=()):
    """Gbit/s received and the CPU seconds of pids per GB received; a slow path may still be
    draining the previous run into the one iperf3 server, which then refuses, so a failed
    run is tried once more after a pause."""
    for attempt in (1, 2):
        time.sleep(2 * attempt)
        before = cpu_seconds(pids)
        got = iperf_once(path, port, seconds, streams, text, last=attempt == 2)
        if got is not None:
            rate, gb = got
            return rate, (cpu_seconds(pids) - before) / gb if pids else None


def iperf_once(path, port, seconds, streams, text, last):
    cmd = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-P", str(streams),
           "-J"]
    if text:
        cmd.append("--repeating-payload")
    out = subprocess.run(cmd, capture_output=True, text=True)
    try:
        result = json.loads(out.stdout)
    except json.JSONDecodeError:
        result = {"error": out.stdout[-800:] + out.stderr}
    if "error" in result:
        if not last:
            return None
        sys.exit(f"iperf3 -P{streams} through {path} ({port}): {result['error']}")
    received = result["end"]["sum_received"]
    return received["bits_per_second"] / 1e9, received["bytes"] / 1e9


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--baseline", help="relay_pipe_host of another build")
    ap.add_argument("--baseline-service", help="another build's qvhub-service for a second pair")
    ap.add_argument("--only", help="comma-separated paths besides direct")
    ap.add_argument("--rounds", type=int, default=1, help="runs of every path, interleaved")
    args = ap.parse_args()
    only = set(args.only.split(",")) if args.only else None

    def wanted(name):
        return only is None or name == "direct" or name in only
    build = build_bench("qvhub-service", "relay_pipe_host")
    os.environ["QVHUB_SERVICE_BIN"] = os.path.join(build, "src", "service", "qvhub-service")
    from relaypair import RelayPair  # noqa: E402  reads QVHUB_SERVICE_BIN

    procs, pairs = [], []

    def start(cmd):
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        procs.append(p)
        return p

    try:
        target = free_port()
        start(["iperf3", "-s", "-p", str(target)])
        wait_listening(target)
        paths = {"direct": target}
        relay_pids = {}

        if wanted("socat x2"):
            hop2 = free_port()
            hop1 = free_port()
            start(["socat", f"TCP-LISTEN:{hop2},fork,reuseaddr,bind=127.0.0.1",
                   f"TCP:127.0.0.1:{target}"])
            start(["socat", f"TCP-LISTEN:{hop1},fork,reuseaddr,bind=127.0.0.1",
                   f"TCP:127.0.0.1:{hop2}"])
            wait_listening(hop1)
            wait_listening(hop2)
            paths["socat x2"] = hop1

        services = [("production", None)]
        if args.baseline_service:
            services.append(("production baseline", args.baseline_service))
        for name, binary in services:
            if not wanted(name):
                continue
            if binary:
                import qvfixture  # noqa: E402  the program its installations link in
                qvfixture.SERVICE_BIN = binary
            pair = RelayPair(log_level="info")
            pairs.append(pair)
            paths[name] = pair.b.publish("iperf", target)
            relay_pids[name] = [pair.a.home.proc.pid, pair.b.home.proc.pid]

        hosts = [("plain", "plain", os.path.join(build, "bench", "relay_pipe_host"))]
        if args.baseline:
            hosts.append(("baseline", "plain", args.baseline))
        hosts.append(("gzip", "gzip", os.path.join(build, "bench", "relay_pipe_host")))
        for name, mode, binary in hosts:
            if not wanted(name):
                continue
            public = free_port()
            p = subprocess.Popen([binary, str(free_port()), str(public), str(target), mode],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            procs.append(p)
            if p.stdout.readline().strip() != "ready":
                sys.exit(f"relay_pipe_host {name}: {p.stderr.read()}")
            wait_listening(public)
            paths[name] = public
            relay_pids[name] = [p.pid]
        time.sleep(1)  # iperf3 settles after the target probes of the mapping logins

        print(f"load average before: {load_average()}")
        rows = []
        for _ in range(args.rounds):
            for name, port in paths.items():
                for text in ((False,) if name in ("direct", "socat x2") else (False, True)):
                    figures = [iperf(name, port, args.seconds, streams, text,
                                     relay_pids.get(name, ())) for streams in (1, 8)]
                    rows.append((name + (", text" if text else ""), figures))
                    print(f"{rows[-1][0]}: " + ", ".join(f"{g:.2f}" for g, _ in figures),
                          flush=True)
            print(f"load average: {load_average()}", flush=True)
        print(f"load average after: {load_average()}")
        # Each row against the direct run of its own round.
        print("\n| path | -P1 Gbit/s | -P8 Gbit/s | -P1 /direct | -P8 /direct "
              "| relay CPU s/GB, -P1 / -P8 |")
        print("|---|---|---|---|---|---|")
        for name, ((p1, c1), (p8, c8)) in rows:
            if name == "direct":
                direct = (p1, p8)
            cpu = f"{c1:.2f} / {c8:.2f}" if c1 is not None else ""
            print(f"| {name} | {p1:.2f} | {p8:.2f} | {p1 / direct[0]:.2f} | "
                  f"{p8 / direct[1]:.2f} | {cpu} |")
    finally:
        for pair in pairs:
            pair.remove()
        for p in procs:
            stop(p)


if __name__ == "__main__":
    main()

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
Prints Gbit/s, each path's ratio to direct, and the load average before and after.

Usage: bench/relay_pipe.py [--seconds 10]
Builds build/bench (Release) first; needs iperf3 and socat."""

import argparse
import json
import os
import subprocess
import sys
import time

from benchlib import REPO, build_bench, free_port, stop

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


def iperf(path, port, seconds, streams, text):
    """Gbit/s received; a slow path may still be draining the previous run into the one
    iperf3 server, which then refuses, so a failed run is tried once more after a pause."""
    for attempt in (1, 2):
        time.sleep(2 * attempt)
        rate = iperf_once(path, port, seconds, streams, text, last=attempt == 2)
        if rate is not None:
            return rate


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
    return result["end"]["sum_received"]["bits_per_second"] / 1e9


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=10)
    args = ap.parse_args()
    build = build_bench("qvhub-service", "relay_pipe_host")
    os.environ["QVHUB_SERVICE_BIN"] = os.path.join(build, "src", "service", "qvhub-service")
    from relaypair import RelayPair  # noqa: E402  reads QVHUB_SERVICE_BIN

    procs, pair = [], None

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

        hop2 = free_port()
        hop1 = free_port()
        start(["socat", f"TCP-LISTEN:{hop2},fork,reuseaddr,bind=127.0.0.1",
               f"TCP:127.0.0.1:{target}"])
        start(["socat", f"TCP-LISTEN:{hop1},fork,reuseaddr,bind=127.0.0.1",
               f"TCP:127.0.0.1:{hop2}"])
        wait_listening(hop1)
        wait_listening(hop2)
        paths["socat x2"] = hop1

        pair = RelayPair(log_level="info")
        paths["production"] = pair.b.publish("iperf", target)

        for mode in ("plain", "gzip"):
            public = free_port()
            p = subprocess.Popen([os.path.join(build, "bench", "relay_pipe_host"),
                                  str(free_port()), str(public), str(target), mode],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            procs.append(p)
            if p.stdout.readline().strip() != "ready":
                sys.exit(f"relay_pipe_host {mode}: {p.stderr.read()}")
            wait_listening(public)
            paths[mode] = public
        time.sleep(1)  # iperf3 settles after the target probes of the mapping logins

        print(f"load average before: {load_average()}")
        rows = []
        for name, port in paths.items():
            for text in ((False,) if name in ("direct", "socat x2") else (False, True)):
                figures = [iperf(name, port, args.seconds, streams, text) for streams in (1, 8)]
                rows.append((name + (", text" if text else ""), figures))
                print(f"{rows[-1][0]}: " + ", ".join(f"{g:.2f}" for g in figures), flush=True)
        print(f"load average after: {load_average()}")
        direct = rows[0][1]
        print("\n| path | -P1 Gbit/s | -P8 Gbit/s | -P1 /direct | -P8 /direct |")
        print("|---|---|---|---|---|")
        for name, (p1, p8) in rows:
            print(f"| {name} | {p1:.2f} | {p8:.2f} | {p1 / direct[0]:.2f} | "
                  f"{p8 / direct[1]:.2f} |")
    finally:
        if pair is not None:
            pair.remove()
        for p in procs:
            stop(p)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Measures the port forwarder, socat (TCP-LISTEN:...,fork,reuseaddr) and haproxy (mode tcp)
side by side on loopback, each relay pinned to the same CPUs: iperf3 with one and with
eight streams, 1,000 concurrent keep-alive connections to an nginx target (wrk), and UDP
packets per second (iperf3 -u; haproxy relays no UDP). Each round runs every measure
through every relay in turn; the best of the rounds counts. Prints the figures and
ratios, then the same per CPU-second the relay's processes used (user and system time),
which a loaded machine moves less than the rates, and the load average around the run.

Usage: bench/forwarder_vs_socat_haproxy.py [--cpus 0-1] [--load-cpus 2-5] [--seconds S]
                                           [--rounds R] [--only wrk,p8,...]
                                           [--binary PATH] [--baseline PATH]
Builds build/bench (Release) first, unless --binary names the service to measure;
--baseline adds a second service build (say, before a change) as one more relay. Needs
iperf3, socat, haproxy, wrk and nginx (scripts/deps.sh --bench)."""

import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import REPO, cpu_seconds, free_port, wait_port, build_bench
sys.path.insert(0, os.path.join(REPO, "tests", "system"))
from qvfixture import LOOPBACK_ENDPOINTS  # noqa: E402  outside services stay on loopback


def pinned(cpus, *cmd):
    return ["taskset", "-c", cpus, *cmd]


def iperf(relay, port, load, seconds, streams, udp=False):
    cmd = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-P", str(streams),
           "-J"]
    if udp:
        cmd += ["-u", "-b", "0", "-l", "1200"]
    out = subprocess.run(pinned(load, *cmd), capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"iperf3 through {relay} ({port}): {out.stdout[-1500:]}{out.stderr}")
    result = json.loads(out.stdout)
    if "error" in result:
        sys.exit(f"iperf3 -P{streams} through {relay} ({port}): {result['error']}")
    end = result["end"]
    if udp:
        s = end["sum"]
        return (s["packets"] - s["lost_packets"]) / s["seconds"]
    return end["sum_received"]["bits_per_second"] / 1e9


def wrk(port, load, seconds, connections):
    out = subprocess.run(pinned(load, "wrk", "-t", "4", "-c", str(connections), "-d",
                                f"{seconds}s", f"http://127.0.0.1:{port}/small.html"),
                         capture_output=True, text=True, check=True).stdout
    errors = re.search(r"Socket errors: (.*)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx:
        sys.exit(f"wrk through {port}: {non2xx.group(1)} failed replies")
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    return rate, errors.group(1) if errors else ""


def wait_listening(port):
    """Waits until something listens on the TCP port, without connecting: iperf3 takes any
    connection for a client and starts over when it closes, resetting the next client."""
    for _ in range(1200):
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                for line in f.readlines()[1:]:
                    local, state = line.split()[1], line.split()[3]
                    if local.endswith(f":{port:04X}") and state == "0A":
                        return
        time.sleep(0.05)
    sys.exit(f"port {port} did not open")


MEASURES = ("p1", "p8", "wrk", "udp")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cpus", default="0-1", help="CPUs of every relay")
    ap.add_argument("--load-cpus", default="2-5", help="CPUs of clients and targets")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds, best counts")
    ap.add_argument("--only", default=",".join(MEASURES),
                    help=f"measures to run, of {','.join(MEASURES)}")
    ap.add_argument("--binary", help="a qvhub-service to measure instead of the bench build's")
    ap.add_argument("--baseline", help="another qvhub-service measured as one more relay")
    args = ap.parse_args()
    only = args.only.split(",")
    if not set(only) <= set(MEASURES):
        sys.exit(f"--only takes {','.join(MEASURES)}")
    relay_threads = len(os.sched_getaffinity(0) & set(
        range(int(args.cpus.split("-")[0]), int(args.cpus.split("-")[-1]) + 1)))

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))

    binary = args.binary or os.path.join(build_bench("qvhub-service"), "src", "service",
                                         "qvhub-service")

    home = tempfile.mkdtemp(prefix="qvhub-bench-")
    os.chmod(home, 0o755)  # nginx workers run as another user
    procs = []

    def start(cmd, port=None, out=subprocess.DEVNULL, probe=True, **kw):
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, **kw)
        procs.append(p)
        if port:
            (wait_port if probe else wait_listening)(port)
        return p

    try:
        load = args.load_cpus
        perf_tcp, perf_udp, web = free_port(udp_too=True), free_port(udp_too=True), free_port(udp_too=True)
        with open(os.path.join(home, "small.html"), "w") as f:
            f.write("<html>" + "x" * 600 + "</html>")
        conf = os.path.join(home, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
worker_processes 4;
pid {home}/nginx.pid;
error_log {home}/nginx-error.log;
events {{ worker_connections 8192; }}
http {{
    access_log off;
    client_body_temp_path {home}/nginx-body;
    proxy_temp_path {home}/nginx-proxy;
    fastcgi_temp_path {home}/nginx-fastcgi;
    uwsgi_temp_path {home}/nginx-uwsgi;
    scgi_temp_path {home}/nginx-scgi;
    keepalive_requests 1000000;
    server {{ listen 127.0.0.1:{web}; root {home}; }}
}}
""")
        start(pinned(load, "nginx", "-c", conf, "-p", home), web)

        targets = {"perf": perf_tcp, "perfUdp": perf_udp, "web": web}
        relays = {}  # relay -> {target name -> port}

        pids = {"socat": [], "haproxy": []}

        def start_service(name, exe):
            """The real service with its entries in the configuration file."""
            prog = os.path.join(home, name)
            os.makedirs(os.path.join(prog, "conf"))
            os.makedirs(os.path.join(prog, "log"))
            shutil.copy2(exe, os.path.join(prog, "qvhub-service"))
            ports = {n: free_port(udp_too=True) for n in targets}
            entries = [{"name": n, "protocol": "UDP" if n == "perfUdp" else "TCP",
                        "targetIP": "127.0.0.1", "targetPort": t, "mappingPort": ports[n],
                        "switch": True} for n, t in targets.items()]
            # iperf3 -u opens its control connection over TCP on the same port.
            entries.append({"name": "perfUdpControl", "protocol": "TCP", "targetIP": "127.0.0.1",
                            "targetPort": perf_udp, "mappingPort": ports["perfUdp"],
                            "switch": True})
            web_port = free_port(udp_too=True)
            with open(os.path.join(prog, "conf", "service.json"), "w") as f:
                # The status checker's connect to a target would land in the middle of an
                # iperf3 test (taken for a stream, it aborts the test): once an hour here.
                json.dump({"endpoints": LOOPBACK_ENDPOINTS,
                           "reverseProxyTimings": {"checkInterval": 3_600_000}}, f)
            with open(os.path.join(prog, "conf", "qvhub.cfg"), "w") as f:
                json.dump({"admin": {"username": "admin", "webPort": web_port,
                                     "webdavSwitch": False},
                           "reverseProxy": {"index": 1, "reverseProxyPort": entries}}, f)
            with open(os.path.join(home, f"{name}-out.txt"), "wb") as out:
                service = start(pinned(args.cpus, os.path.join(prog, "qvhub-service")),
                                ports["web"], out, cwd=prog)
            relays[name] = ports
            pids[name] = [service.pid]

        start_service("forwarder", binary)
        if args.baseline:
            start_service("baseline", args.baseline)

        # socat: one process per listener, forking per connection (and per UDP peer).
        ports = {n: free_port(udp_too=True) for n in targets}
        for n, t in targets.items():
            pids["socat"].append(start(pinned(args.cpus, "socat",
                                              f"TCP-LISTEN:{ports[n]},fork,reuseaddr",
                                              f"TCP:127.0.0.1:{t}"), ports[n]).pid)
        pids["socat"].append(start(pinned(args.cpus, "socat",
                                          f"UDP4-LISTEN:{ports['perfUdp']},fork,reuseaddr",
                                          f"UDP4:127.0.0.1:{perf_udp}")).pid)
        relays["socat"] = ports

        # haproxy in mode tcp, one thread per relay CPU.
        ports = {n: free_port(udp_too=True) for n in targets}
        hconf = os.path.join(home, "haproxy.cfg")
        with open(hconf, "w") as f:
            f.write(f"global\n    nbthread {relay_threads}\n    maxconn 8000\n"
                    "defaults\n    mode tcp\n    timeout connect 5s\n"
                    "    timeout client 60s\n    timeout server 60s\n")
            for n in ("perf", "web"):
                f.write(f"listen {n}\n    bind 127.0.0.1:{ports[n]}\n"
                        f"    server t 127.0.0.1:{targets[n]}\n")
        pids["haproxy"].append(start(pinned(args.cpus, "haproxy", "-f", hconf, "-db"),
                                     ports["web"]).pid)
        relays["haproxy"] = ports

        def measured(relay, run):
            """The rate and the rate per CPU-second of the relay."""
            before = cpu_seconds(pids[relay])
            rate = run()
            time.sleep(0.5)  # socat reaps its children
            used = cpu_seconds(pids[relay]) - before
            return rate, rate * args.seconds / used if used > 0 else None

        names = list(relays)
        best = {}  # (measure, relay) -> (rate, rate per CPU-second)

        def keep(measure, relay, got):
            old = best.get((measure, relay))
            if old is None or (got[0] or 0) > (old[0] or 0):
                best[(measure, relay)] = got

        def iperf_round(measure, relay, streams, udp=False):
            port = perf_udp if udp else perf_tcp
            server = start(pinned(load, "iperf3", "-s", "-p", str(port)), port, probe=False)
            p = relays[relay]
            keep(measure, relay, measured(relay, lambda: iperf(
                relay, p["perfUdp" if udp else "perf"], load, args.seconds, streams, udp)))
            server.terminate()
            server.wait(30)

        def wrk_round(relay):
            got = {}

            def run_wrk():
                got["rate"], got["errors"] = wrk(relays[relay]["web"], load, args.seconds, 1000)
                return got["rate"]
            keep("wrk", relay, measured(relay, run_wrk))
            if got["errors"]:
                print(f"  {relay}: socket errors {got['errors']}")

        loads = [load_average()]
        for r in range(args.rounds):
            for relay in names:
                if "p1" in only:
                    iperf_round("p1", relay, 1)
                if "p8" in only:
                    iperf_round("p8", relay, 8)
                if "wrk" in only:
                    wrk_round(relay)
                if "udp" in only and relay != "haproxy":
                    iperf_round("udp", relay, 1, udp=True)
            loads.append(load_average())
            print(f"round {r + 1} done, load average {loads[-1]}", flush=True)

        titles = {"p1": "iperf3 -P1 (Gbit)", "p8": "iperf3 -P8 (Gbit)",
                  "wrk": "wrk 1,000 connections (requests)",
                  "udp": "iperf3 -u 1200-byte datagrams (packets)"}
        print(f"relays pinned to CPUs {args.cpus}, load on {load}, {args.seconds} s per run, "
              f"best of {args.rounds} interleaved rounds; load average {' -> '.join(loads)}")
        for title, k in (("per second", 0), ("per CPU-second of the relay", 1)):
            print(f"{title:42} " + " ".join(f"{n:>11}" for n in names) +
                  f" {'/socat':>7} {'/haproxy':>8}")
            for m in (m for m in MEASURES if m in only):
                cells = {n: best.get((m, n), (None, None))[k] for n in names}

                def cell(v):
                    return f"{v:11.2f}" if v is not None else f"{'-':>11}"
                fwd, soc, hap = cells["forwarder"], cells["socat"], cells["haproxy"]
                r_soc = f"{fwd / soc:7.2f}" if fwd and soc else f"{'-':>7}"
                r_hap = f"{fwd / hap:8.2f}" if fwd and hap else f"{'-':>8}"
                print(f"{titles[m]:42} " + " ".join(cell(cells[n]) for n in names) +
                      f" {r_soc} {r_hap}")
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        if not os.environ.get("QVHUB_BENCH_KEEP"):
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Measures the SOCKS5 server against dante-server and microsocks, and the HTTP proxy
against tinyproxy, each proxy pinned to the same CPUs and without login:
  SOCKS5: iperf3 through proxychains4 (one stream), and tunnels per second
          (bench/proxy_connect_load.cpp: connect, CONNECT, success reply, the sink's
          close passed on, close);
  HTTP:   ab -X (plain requests, a new connection each) and iperf3 through proxychains4
          over CONNECT.
The proxies refuse loopback targets, so the targets (iperf3, nginx, the tunnel sinks) run
in a network namespace of the benchmark's own, joined by a veth pair with private
addresses. Each round runs every measure through every proxy in turn; the best of the
rounds counts. Prints the figures and the ratios, then the same per CPU-second the
proxy's processes used (user and system time, children included), which a loaded
machine moves less than the rates, and the load average around the run.

Usage: bench/proxies_vs_peers.py [--cpus 0-1] [--load-cpus 2-5] [--seconds S] [--rounds R]
                                 [--tunnel-threads N] [--only socks-tunnels,...]
Builds build/bench (Release) first; needs root (the namespace), iperf3, nginx, ab,
proxychains4, danted, microsocks and tinyproxy (scripts/deps.sh --bench)."""

import argparse
import json
import os
import random
import re
import socket
import resource
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import REPO, build_bench, cpu_seconds, wait_port
sys.path.insert(0, os.path.join(REPO, "tests", "system"))
from netns import TestNet  # noqa: E402  the targets' namespace
from qvfixture import LOOPBACK_ENDPOINTS  # noqa: E402  outside services stay on loopback


def free_port():
    """A port below the ephemeral range that is free on every address: the tunnel runs
    leave thousands of ephemeral ports in TIME_WAIT, which a later listener must avoid."""
    while True:
        port = random.randint(20000, 32000)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue


def pinned(cpus, *cmd):
    return ["taskset", "-c", cpus, *cmd]


def chains(home, kind, port):
    """A proxychains4 configuration with the one proxy."""
    path = os.path.join(home, f"chains-{kind}-{port}.conf")
    with open(path, "w") as f:
        f.write("strict_chain\nquiet_mode\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n"
                f"[ProxyList]\n{kind} 127.0.0.1 {port}\n")
    return path


def iperf_through(conf, load, target, port, seconds):
    out = subprocess.run(pinned(load, "proxychains4", "-q", "-f", conf, "iperf3", "-c", target,
                                "-p", str(port), "-t", str(seconds), "-J"),
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"iperf3 through {conf}: {out.stdout[-1500:]}{out.stderr[-1500:]}")
    result = json.loads(out.stdout)
    if "error" in result:
        print(f"  iperf3 through {conf}: {result['error']}")
        return None
    return result["end"]["sum_received"]["bits_per_second"] / 1e9


def tunnels(load_bin, load, mode, port, target, target_port, seconds, threads):
    out = subprocess.run(pinned(load, load_bin, mode, str(port), target, str(target_port),
                                str(threads), str(seconds)),
                         capture_output=True, text=True, check=True)
    rate, failed = out.stdout.split()
    if int(failed) > 0:
        print(f"  {mode} on {port}: {failed} failed tunnels")
    return float(rate)


def ab(load, port, url, seconds):
    out = subprocess.run(pinned(load, "ab", "-q", "-X", f"127.0.0.1:{port}", "-t", str(seconds),
                                "-n", "10000000", "-c", "32", url),
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"ab through {port}: {out.stdout[-1500:]}{out.stderr[-800:]}")
    failed = int(re.search(r"Failed requests:\s+(\d+)", out.stdout).group(1))
    if failed:
        print(f"  ab through {port}: {failed} failed requests")
    return float(re.search(r"Requests per second:\s+([\d.]+)", out.stdout).group(1))


MEASURES = {
    "socks-iperf": "SOCKS5 iperf3 via proxychains4 (Gbit/s)",
    "socks-tunnels": "SOCKS5 tunnels per second",
    "http-ab": "HTTP ab -X -c 32 (requests/s)",
    "http-iperf": "HTTP CONNECT iperf3 via proxychains4 (Gbit/s)",
    "http-tunnels": "HTTP CONNECT tunnels per second",
}


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cpus", default="0-1", help="CPUs of every proxy")
    ap.add_argument("--load-cpus", default="2-5", help="CPUs of clients and targets")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds, best counts")
    ap.add_argument("--tunnel-threads", type=int, default=32,
                    help="client threads of the tunnel load")
    ap.add_argument("--only", default=",".join(MEASURES),
                    help=f"measures to run, of {','.join(MEASURES)}")
    args = ap.parse_args()
    only = args.only.split(",")
    if not set(only) <= set(MEASURES):
        sys.exit(f"--only takes {','.join(MEASURES)}")
    if os.geteuid() != 0:
        sys.exit("needs root: the targets live in a network namespace")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))

    build = build_bench("qvhub-service", "proxy_connect_load")
    load_bin = os.path.join(build, "bench", "proxy_connect_load")
    home = tempfile.mkdtemp(prefix="qvhub-bench-")
    os.chmod(home, 0o755)  # nginx workers and tinyproxy run as other users
    procs = []
    net = TestNet()

    def start(cmd, port=None, out=subprocess.DEVNULL, **kw):
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, **kw)
        procs.append(p)
        if port:
            wait_port(port)
        return p

    def in_net(cmd, port):
        p = net.start(*cmd)
        for _ in range(400):
            if subprocess.run(["ip", "netns", "exec", net.ns, "ss", "-Hltn", f"sport = :{port}"],
                              capture_output=True, text=True).stdout.strip():
                return p
            time.sleep(0.05)
        sys.exit(f"target on port {port} did not open")

    try:
        load = args.load_cpus
        perf, web = free_port(), free_port()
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
    server {{ listen {net.peer}:{web}; root {home}; }}
}}
""")
        in_net(pinned(load, "nginx", "-c", conf, "-p", home), web)
        # One tunnel sink per proxy; it closes first, so its side holds the TIME_WAIT.
        sinks = {}
        for name in ("socks5-ours", "socks5-dante", "socks5-microsocks", "http-ours",
                     "http-tinyproxy"):
            sinks[name] = free_port()
            in_net(pinned(load, load_bin, "sink", net.peer, str(sinks[name]), "2"), sinks[name])

        # The service with both proxies switched on in its configuration file.
        prog = os.path.join(home, "svc")
        os.makedirs(os.path.join(prog, "conf"))
        os.makedirs(os.path.join(prog, "log"))
        shutil.copy2(os.path.join(build, "src", "service", "qvhub-service"), prog)
        ours_socks, ours_http, web_port = free_port(), free_port(), free_port()
        with open(os.path.join(prog, "conf", "service.json"), "w") as f:
            json.dump({"endpoints": LOOPBACK_ENDPOINTS}, f)
        record = {"index": 1, "ip": "127.0.0.1", "username": "", "password": "", "switch": True}
        with open(os.path.join(prog, "conf", "qvhub.cfg"), "w") as f:
            json.dump({"admin": {"username": "admin", "webPort": web_port, "webdavSwitch": False},
                       "socks5": dict(record, port=ours_socks),
                       "proxy": dict(record, port=ours_http)}, f)
        with open(os.path.join(home, "service-out.txt"), "wb") as out:
            ours = start(pinned(args.cpus, os.path.join(prog, "qvhub-service")), ours_socks, out,
                         cwd=prog)
        wait_port(ours_http)

        dante = free_port()
        dconf = os.path.join(home, "danted.conf")
        with open(dconf, "w") as f:
            f.write(f"logoutput: {home}/danted.log\ninternal: 127.0.0.1 port = {dante}\n"
                    f"external: {net.host}\nclientmethod: none\nsocksmethod: none\n"
                    "user.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n")
        dante_p = start(pinned(args.cpus, "danted", "-f", dconf, "-p",
                               os.path.join(home, "danted.pid")), dante)
        micro = free_port()
        micro_p = start(pinned(args.cpus, "microsocks", "-i", "127.0.0.1", "-p", str(micro)), micro)
        tiny = free_port()
        tconf = os.path.join(home, "tinyproxy.conf")
        with open(tconf, "w") as f:
            f.write(f"User nobody\nGroup nogroup\nPort {tiny}\nListen 127.0.0.1\nTimeout 600\n"
                    "MaxClients 1000\nAllow 127.0.0.1\nLogLevel Critical\nDisableViaHeader Yes\n")
        tiny_p = start(pinned(args.cpus, "tinyproxy", "-d", "-c", tconf), tiny)
        pids = {"ours": ours.pid, "dante": dante_p.pid, "microsocks": micro_p.pid,
                "tinyproxy": tiny_p.pid}

        socks = {"ours": ours_socks, "dante": dante, "microsocks": micro}
        https = {"ours": ours_http, "tinyproxy": tiny}
        best = {}  # (measure, proxy) -> (rate, rate per CPU-second)

        def keep(measure, name, run):
            before = cpu_seconds([pids[name]])
            rate = run()
            time.sleep(0.5)  # children reaped
            used = cpu_seconds([pids[name]]) - before
            if rate is not None and rate > best.get((measure, name), (0, 0))[0]:
                best[(measure, name)] = (rate, rate * args.seconds / used if used > 0 else None)

        def iperf_round(measure, kind, name, port):
            server = in_net(pinned(load, "iperf3", "-s", "-B", net.peer, "-p", str(perf)), perf)
            keep(measure, name, lambda: iperf_through(chains(home, kind, port), load, net.peer,
                                                      perf, args.seconds))
            server.terminate()
            server.wait(30)

        loads = [load_average()]
        for r in range(args.rounds):
            for name, port in socks.items():
                if "socks-iperf" in only:
                    iperf_round("socks-iperf", "socks5", name, port)
                if "socks-tunnels" in only:
                    keep("socks-tunnels", name, lambda: tunnels(
                        load_bin, load, "socks5", port, net.peer, sinks[f"socks5-{name}"],
                        args.seconds, args.tunnel_threads))
            for name, port in https.items():
                if "http-ab" in only:
                    keep("http-ab", name, lambda: ab(
                        load, port, f"http://{net.peer}:{web}/small.html", args.seconds))
                if "http-iperf" in only:
                    iperf_round("http-iperf", "http", name, port)
                if "http-tunnels" in only:
                    keep("http-tunnels", name, lambda: tunnels(
                        load_bin, load, "http", port, net.peer, sinks[f"http-{name}"],
                        args.seconds, args.tunnel_threads))
            loads.append(load_average())
            print(f"round {r + 1} done, load average {loads[-1]}", flush=True)

        print(f"proxies pinned to CPUs {args.cpus}, load and targets on {load}, "
              f"{args.seconds} s per run, best of {args.rounds} interleaved rounds, "
              f"{args.tunnel_threads} tunnel threads; load average {' -> '.join(loads)}")
        for title, k in (("per second", 0), ("per CPU-second of the proxy", 1)):
            print(f"{title:46} {'ours':>10} {'peer 1':>10} {'peer 2':>10} {'/peer 1':>8} "
                  f"{'/peer 2':>8}")
            print(f"{'':46} {'':>10} {'dante|tiny':>10} {'microsocks':>10}")
            for m in (m for m in MEASURES if m in only):
                peers = ("dante", "microsocks") if m.startswith("socks") else ("tinyproxy", None)
                ours, p1, p2 = (best.get((m, n), (None, None))[k]
                                for n in ("ours", *peers))

                def cell(v):
                    return f"{v:10.2f}" if v is not None else f"{'-':>10}"
                r1 = f"{ours / p1:8.2f}" if p1 and ours else f"{'-':>8}"
                r2 = f"{ours / p2:8.2f}" if p2 and ours else f"{'-':>8}"
                print(f"{MEASURES[m]:46} {cell(ours)} {cell(p1)} {cell(p2)} {r1} {r2}")
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        net.close()
        if not os.environ.get("QVHUB_BENCH_KEEP"):
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

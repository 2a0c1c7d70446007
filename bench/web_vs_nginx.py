#!/usr/bin/env python3
"""Measures the web engine and nginx side by side on loopback: a small static file and a
minimal reply with keep-alive (wrk), and one large file (curl), and prints the ratios.

Both servers run on the same CPUs with the same number of network threads (nginx worker
processes); wrk and curl run on other CPUs. The two sides take turns, round after round,
and each side's best round counts, so a burst of load elsewhere on the machine hurts one
round rather than one side.

The CPU rows are the servers' user and system time (all threads and worker processes)
over a run divided by its requests, the least of the rounds; their ratio is nginx's over
the engine's, so above 1.0 the engine spends less. They swing less with other load on
the machine than the rates do.

Usage: bench/web_vs_nginx.py [--threads N] [--seconds S] [--big-mib M] [--rounds R]
                             [--server-cpus 0-3] [--load-cpus 4-5]
                             [--measures small,json,big] [--host PATH]
Builds build/bench (Release) first; needs wrk and nginx (scripts/deps.sh --bench)."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from benchlib import REPO, free_port, wait_port, download_mib_per_s, build_bench


def pinned(cpus, *cmd):
    return ["taskset", "-c", cpus, *cmd] if cpus else list(cmd)


def cpu_seconds(pids):
    """User and system time of the processes (all their threads) so far."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def server_pids(proc):
    """The server and its child processes (nginx's workers)."""
    pids = [proc.pid]
    try:
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return pids


def wrk(url, threads, seconds, connections, cpus, pids):
    """Requests/s and the servers' CPU time per request in microseconds."""
    before = cpu_seconds(pids)
    out = subprocess.run(pinned(cpus, "wrk", "-t", str(threads), "-c", str(connections), "-d",
                          f"{seconds}s", url), capture_output=True, text=True, check=True).stdout
    used = cpu_seconds(pids) - before
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    count = int(re.search(r"(\d+) requests in", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        sys.exit(f"{url}: {errors.group(1)} failed replies")
    return float(m.group(1)), used * 1e6 / max(count, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threads", type=int, default=4, help="server threads on each side")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3, help="turns each side takes per measure")
    ap.add_argument("--server-cpus", default="0-3", help="CPUs of both servers ('' = any)")
    ap.add_argument("--load-cpus", default="4-5", help="CPUs of wrk and curl ('' = any)")
    ap.add_argument("--measures", default="small,json,big", help="any of small, json, big")
    ap.add_argument("--host", help="a web_bench_host built already (default: build/bench's)")
    args = ap.parse_args()

    host = args.host or os.path.join(build_bench("web_bench_host"), "bench", "web_bench_host")

    home = tempfile.mkdtemp(prefix="qvhub-bench-")
    os.chmod(home, 0o755)  # nginx workers run as another user
    procs = []
    try:
        # One program directory serves both: static/ for the engine's disk mode, and the
        # same folder as nginx's root.
        os.makedirs(os.path.join(home, "conf"))
        os.makedirs(os.path.join(home, "static", "dist"))
        with open(os.path.join(home, "static", "dist", "index.html"), "w") as f:
            f.write("<html>start</html>")
        with open(os.path.join(home, "static", "small.txt"), "wb") as f:
            f.write(b"x" * 1024)
        with open(os.path.join(home, "static", "big.bin"), "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(args.big_mib):
                f.write(chunk)
        exe = os.path.join(home, "web_bench_host")
        shutil.copy2(host, exe)

        engine_port = free_port()
        procs.append(subprocess.Popen(
            pinned(args.server_cpus, exe, "--port", str(engine_port), "--io-threads", str(args.threads),
                   "--log-file", os.path.join(home, "engine-access.log")),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(engine_port)

        nginx_port = free_port()
        conf = os.path.join(home, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
worker_processes {args.threads};
pid {home}/nginx.pid;
error_log {home}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
    include /etc/nginx/mime.types;
    access_log {home}/nginx-access.log;
    client_body_temp_path {home}/nginx-body;
    proxy_temp_path {home}/nginx-proxy;
    fastcgi_temp_path {home}/nginx-fastcgi;
    uwsgi_temp_path {home}/nginx-uwsgi;
    scgi_temp_path {home}/nginx-scgi;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{nginx_port};
        root {home};
        location = /test/json {{
            default_type application/json;
            return 200 '{{"errCode":0,"errMsg":"success","zeta":1,"alpha":2}}';
        }}
    }}
}}
""")
        procs.append(subprocess.Popen(pinned(args.server_cpus, "nginx", "-c", conf, "-p", home),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(nginx_port)

        engine_pids, nginx_pids = server_pids(procs[0]), server_pids(procs[1])

        def turns(measure):
            # The sides alternate; the best round of each counts.
            e = n = 0.0
            for _ in range(args.rounds):
                e = max(e, measure(engine_port))
                n = max(n, measure(nginx_port))
            return e, n

        def wrk_turns(path):
            # Best rate and least CPU per request of each side, over alternating rounds.
            best = {engine_port: (0.0, float("inf")), nginx_port: (0.0, float("inf"))}
            for _ in range(args.rounds):
                for port, pids in ((engine_port, engine_pids), (nginx_port, nginx_pids)):
                    rate, cpu = wrk(f"http://127.0.0.1:{port}{path}", 2, args.seconds,
                                    args.connections, args.load_cpus, pids)
                    best[port] = (max(best[port][0], rate), min(best[port][1], cpu))
            return best[engine_port], best[nginx_port]

        rows, cpu_rows = [], []
        for key, name, path in [("small", "small static file (1 KiB)", "/static/small.txt"),
                                ("json", "minimal JSON reply", "/test/json")]:
            if key not in args.measures:
                continue
            (e, ecpu), (n, ncpu) = wrk_turns(path)
            rows.append((name + ", requests/s", e, n))
            cpu_rows.append((name + ", CPU µs/request", ecpu, ncpu))
        if "big" in args.measures:
            e, n = turns(lambda port: download_mib_per_s(
                f"http://127.0.0.1:{port}/static/big.bin", rounds=1, cpus=args.load_cpus))
            rows.append((f"{args.big_mib} MiB file, MiB/s", e, n))

        print(f"servers on CPUs {args.server_cpus or 'any'} ({args.threads} threads each), "
              f"wrk and curl on {args.load_cpus or 'any'}, best of {args.rounds} rounds, "
              f"load average {os.getloadavg()[0]:.1f}")

        print(f"{'measure':40} {'engine':>12} {'nginx':>12} {'ratio':>7}")
        for name, e, n in rows:
            print(f"{name:40} {e:12.0f} {n:12.0f} {e / n:7.2f}")
        for name, e, n in cpu_rows:
            print(f"{name:40} {e:12.1f} {n:12.1f} {n / e:7.2f}")
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

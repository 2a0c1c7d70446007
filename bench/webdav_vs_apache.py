#!/usr/bin/env python3
"""The service's plain WebDAV listener against Apache's mod_dav, on the same folder in tmpfs,
both with Basic sign-in and keep-alive: a large GET and PUT, 4 KiB GETs with wrk, and
PROPFIND Depth 1 of a folder with many entries (p50 and p99 over one kept-alive connection).
Prints the figures and the ratios against the targets (throughput at least 1.0x Apache,
PROPFIND latency at most 0.5x).

Usage: bench/webdav_vs_apache.py [--gib G] [--entries N] [--rounds R] [--propfinds P]
                                 [--wrk-seconds S] [--apache-threads T] [--cpus LIST]
Both servers run on the same CPUs (taskset, default 0-3); Apache keeps its default threads
unless --apache-threads sets them.
Builds build/bench (Release) first; needs apache2 and wrk (scripts/deps.sh --bench). Apache
runs from this script's own configuration as www-data (it refuses to serve as root).
Exits 1 when a target is missed."""

import argparse
import base64
import hashlib
import http.client
import json
import os
import pwd
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import build_bench, free_port, wait_port

USER, PASSWORD = "bench", "bench-pw"
MODULES = "/usr/lib/apache2/modules"


def apache_conf(home, data, port, threads=0):
    mods = ["mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic",
            "dav", "dav_fs", "mime"]
    loads = "\n".join(f"LoadModule {m}_module {MODULES}/mod_{m}.so" for m in mods)
    # threads: the same number of serving threads as the service's listener (its 4 network
    # threads); 0 keeps Apache's defaults (two processes of 25 threads and more on demand).
    mpm = (f"ServerLimit 1\nStartServers 1\nThreadsPerChild {threads}\n"
           f"MaxRequestWorkers {threads}\nThreadLimit {threads}\n") if threads else ""
    return f"""{loads}
{mpm}ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile {home}/apache.pid
ErrorLog {home}/apache-error.log
User www-data
Group www-data
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 30
EnableSendfile On
TypesConfig /etc/mime.types
DAVLockDB {home}/davlock/DAVLock
DocumentRoot {data}
<Directory {data}>
    Dav On
    AuthType Basic
    AuthName "bench"
    AuthUserFile {home}/htpasswd
    Require valid-user
    AllowOverride None
</Directory>
"""


def start_service(build, home, data, port, dav_port, pin):
    svc = os.path.join(home, "svc")
    os.makedirs(os.path.join(svc, "conf"))
    os.makedirs(os.path.join(svc, "log"))
    exe = os.path.join(svc, "qvhub-service")
    shutil.copy2(os.path.join(build, "src", "service", "qvhub-service"), exe)
    user = {"username": USER, "password": hashlib.md5(PASSWORD.encode()).hexdigest(),
            "roleStatus": "on", "localFilePath": data, "webdavSwitch": True,
            "webdav": [{"dir": data, "fileName": "/" + os.path.basename(data),
                        "readOnly": False, "noDelete": False, "usage": "NA"}]}
    # The user list is taken from the file only when it holds the super administrator.
    admin = {"username": "admin", "password": hashlib.md5(os.urandom(16)).hexdigest(),
             "roleStatus": "on", "localFilePath": "/"}
    cfg = {"admin": {"username": "admin", "webPort": port, "loAuthLogin": False,
                     "webdavSwitch": False, "recycleFlag": False},
           "user": [admin, user],
           "dav": {"index": 1, "port": free_port(), "flag": False, "protocol": "https",
                   "port2": dav_port, "flag2": True, "protocol2": "http", "webProtocol": False}}
    with open(os.path.join(svc, "conf", "qvhub.cfg"), "w") as f:
        json.dump(cfg, f)
    dead = "127.0.0.1:9"
    with open(os.path.join(svc, "conf", "service.json"), "w") as f:
        json.dump({"endpoints": {
            "echoIPv4": [f"https://{dead}/"], "echoIPv6": [f"https://{dead}/"],
            "dnsResolver": dead, "dataServer": "127.0.0.1", "versionServer": "127.0.0.1",
            "p2pServer": "127.0.0.1", "dataServerFallback": "127.0.0.1",
            "versionServerFallback": "127.0.0.1", "p2pServerFallback": "127.0.0.1:6999",
            "managementHost": "127.0.0.1"}}, f)
    proc = subprocess.Popen(pin + [exe], cwd=svc, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(dav_port)
    return proc


def curl_rate(*args):
    out = subprocess.run(["curl", "-s", "-S", "-f", "-u", f"{USER}:{PASSWORD}", "-o", "/dev/null",
                          "-w", "%{speed_download} %{speed_upload}", *args],
                         capture_output=True, text=True, check=True).stdout.split()
    return max(float(out[0]), float(out[1])) / (1 << 20)


def best_rate(rounds, *args):
    curl_rate(*args)  # warm-up
    return max(curl_rate(*args) for _ in range(rounds))


def wrk_rps(url, seconds):
    auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    out = subprocess.run(["wrk", "-t4", "-c64", f"-d{seconds}s", "-H", f"Authorization: Basic {auth}",
                          url], capture_output=True, text=True, check=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not m or "Non-2xx" in out:
        sys.exit(f"wrk against {url}:\n{out}")
    return float(m.group(1))


def propfind_ms(port, path, count):
    auth = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    body = b'<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>'
    times = []
    for i in range(count + 2):
        start = time.perf_counter()
        conn.request("PROPFIND", path, body=body,
                     headers={"Depth": "1", "Authorization": f"Basic {auth}",
                              "Content-Type": "application/xml"})
        reply = conn.getresponse()
        data = reply.read()
        if reply.status != 207:
            sys.exit(f"PROPFIND on {port}: {reply.status} {data[:300]!r}")
        if i >= 2:  # two warm-ups
            times.append((time.perf_counter() - start) * 1000)
    conn.close()
    times.sort()
    return statistics.median(times), times[min(len(times) - 1, int(len(times) * 0.99))], len(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=int, default=1)
    ap.add_argument("--entries", type=int, default=10_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--propfinds", type=int, default=100)
    ap.add_argument("--wrk-seconds", type=int, default=10)
    ap.add_argument("--apache-threads", type=int, default=0,
                    help="Apache's serving threads (0: its defaults)")
    ap.add_argument("--cpus", default="0-3",
                    help="the CPUs both servers run on (taskset list; empty: any)")
    args = ap.parse_args()
    for tool in ("apache2", "wrk", "htpasswd"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/deps.sh --bench")

    build = build_bench("qvhub-service")
    www = pwd.getpwnam("www-data")
    home = tempfile.mkdtemp(prefix="qvhub-davbench-", dir="/dev/shm")  # tmpfs
    os.chmod(home, 0o755)
    procs = []
    try:
        data = os.path.join(home, "data")
        os.makedirs(os.path.join(data, "many"))
        os.makedirs(os.path.join(data, "up"))
        os.makedirs(os.path.join(home, "davlock"))
        chunk = os.urandom(1 << 20)
        with open(os.path.join(data, "big.bin"), "wb") as f:
            for _ in range(args.gib << 10):
                f.write(chunk)
        with open(os.path.join(data, "small.bin"), "wb") as f:
            f.write(chunk[:4096])
        for i in range(args.entries):
            with open(os.path.join(data, "many", f"entry-{i:05}.txt"), "wb") as f:
                f.write(chunk[i:i + 100])
        for root, dirs, files in os.walk(home):
            for n in dirs + files:
                os.chown(os.path.join(root, n), www.pw_uid, www.pw_gid)
        subprocess.run(["htpasswd", "-b", "-c", "-s", os.path.join(home, "htpasswd"), USER, PASSWORD],
                       check=True, capture_output=True)

        ours_port, apache_port = free_port(), free_port()
        pin = ["taskset", "-c", args.cpus] if args.cpus else []
        procs.append(start_service(build, home, data, free_port(), ours_port, pin))
        conf = os.path.join(home, "apache.conf")
        with open(conf, "w") as f:
            f.write(apache_conf(home, data, apache_port, args.apache_threads))
        procs.append(subprocess.Popen(pin + ["apache2", "-f", conf, "-DFOREGROUND"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(apache_port)

        sides = {"qvhub": ours_port, "apache": apache_port}
        figures = {}
        for name, port in sides.items():
            base = f"http://127.0.0.1:{port}"
            fig = figures[name] = {}
            fig["get"] = best_rate(args.rounds, base + "/big.bin")
            fig["put"] = best_rate(args.rounds, "-T", os.path.join(data, "big.bin"),
                                   base + f"/up/{name}.bin")
            fig["rps"] = wrk_rps(base + "/small.bin", args.wrk_seconds)
            fig["p50"], fig["p99"], fig["bytes"] = propfind_ms(port, "/many/", args.propfinds)
            print(f"{name:7} GET {fig['get']:7.0f} MiB/s  PUT {fig['put']:7.0f} MiB/s  "
                  f"4 KiB GET {fig['rps']:9.0f} req/s  PROPFIND p50 {fig['p50']:7.1f} ms "
                  f"p99 {fig['p99']:7.1f} ms ({fig['bytes']} bytes)", flush=True)

        ours, theirs = figures["qvhub"], figures["apache"]
        checks = [
            (f"GET {args.gib} GiB", ours["get"] / theirs["get"], ">=", 1.0),
            (f"PUT {args.gib} GiB", ours["put"] / theirs["put"], ">=", 1.0),
            ("4 KiB GETs", ours["rps"] / theirs["rps"], ">=", 1.0),
            (f"PROPFIND p50 ({args.entries})", ours["p50"] / theirs["p50"], "<=", 0.5),
            (f"PROPFIND p99 ({args.entries})", ours["p99"] / theirs["p99"], "<=", 0.5),
        ]
        missed = False
        for what, ratio, op, target in checks:
            ok = ratio >= target if op == ">=" else ratio <= target
            missed |= not ok
            print(f"{what:24} {ratio:5.2f}x Apache (target {op} {target}) {'ok' if ok else 'MISSED'}")
        sys.exit(1 if missed else 0)
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

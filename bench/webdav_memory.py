#!/usr/bin/env python3
"""Checks that the WebDAV handler's memory stays flat over large transfers: a 2 GiB PUT, a
2 GiB GET and a PROPFIND Depth 1 of a folder with 100,000 entries, each with the peak
resident size of the host before and after.

Usage: bench/webdav_memory.py [--gib G] [--entries N] [--limit-mib M]
Builds build/bench (Release) first. Exits 1 when a transfer grows the peak by more than
the limit."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import REPO, build_bench


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))


def curl(*args):
    out = subprocess.run(["curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code} %{speed_download} %{speed_upload}", *args],
                         capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), max(float(out[1]), float(out[2])) / (1 << 20)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=int, default=2)
    ap.add_argument("--entries", type=int, default=100_000)
    ap.add_argument("--limit-mib", type=int, default=64)
    args = ap.parse_args()

    build = build_bench("webdav_bench_host")
    exe = os.path.join(build, "bench", "webdav_bench_host")

    home = tempfile.mkdtemp(prefix="qvhub-davbench-")
    root = os.path.join(home, "root")
    os.makedirs(os.path.join(root, "many"))
    for i in range(args.entries):
        open(os.path.join(root, "many", f"entry-{i:06}.txt"), "w").close()
    big = os.path.join(home, "big.bin")
    with open(big, "wb") as f:
        f.truncate(args.gib << 30)  # sparse: the disk is not what is measured
    log = open(os.path.join(home, "out.txt"), "wb")
    host = subprocess.Popen([exe, "--root", root, "--port", "0"], stdout=log,
                            stderr=subprocess.STDOUT)
    failed = False
    try:
        port = 0
        for _ in range(200):
            m = re.search(r"listening http=(\d+)", open(os.path.join(home, "out.txt")).read())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.05)
        if not port:
            sys.exit("host did not start")
        base = f"http://127.0.0.1:{port}"
        curl(base + "/")  # first request: the engine's own start-up allocations
        steps = [
            (f"PUT {args.gib} GiB", ["-T", big, base + "/big.bin"]),
            (f"GET {args.gib} GiB", [base + "/big.bin"]),
            (f"PROPFIND Depth 1, {args.entries} entries",
             ["-X", "PROPFIND", "-H", "Depth: 1", base + "/many/"]),
        ]
        print(f"{'step':<36} {'status':>6} {'MiB/s':>8} {'peak before':>12} {'peak after':>11}")
        for name, curl_args in steps:
            before = peak_kib(host.pid)
            start = time.time()
            status, speed = curl(*curl_args)
            seconds = time.time() - start
            after = peak_kib(host.pid)
            grew = (after - before) / 1024
            print(f"{name:<36} {status:>6} {speed:>8.0f} {before / 1024:>10.1f}Mi "
                  f"{after / 1024:>9.1f}Mi  ({seconds:.1f} s)")
            if grew > args.limit_mib or status >= 300:
                failed = True
    finally:
        host.terminate()
        host.wait()
        log.close()
        shutil.rmtree(home, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks that the WebDAV browser keeps the service's memory flat over large transfers: a
G GiB upload through "/webdav-upload-file" (the multipart part PUT to the loopback
listener) and the same file back through "/webdav-download-file" (the listener's body
relayed through the streamed reply), with the service's resident size sampled meanwhile.
The loopback visitor acts as the internal account, whose WebDAV space is the machine.

Usage: bench/webdav_browser_memory.py [--gib G] [--limit-mib M] [--build DIR]
Builds build/bench (Release) first unless --build names a build folder that holds
qvhub-service. Exits 1 when a transfer grows the peak by more than the limit or fails."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import build_bench, free_port, start_service, stop, wait_port


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        text = f.read()
    return max(int(re.search(r"VmRSS:\s+(\d+)", text).group(1)),
               int(re.search(r"VmHWM:\s+(\d+)", text).group(1)))


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.high, self.done = pid, 0, False

    def run(self):
        while not self.done:
            try:
                self.high = max(self.high, rss_kib(self.pid))
            except (OSError, AttributeError):
                return
            time.sleep(0.02)


def curl(*args):
    out = subprocess.run(["curl", "-s", "-S", "-o", "/dev/null", "-w",
                          "%{http_code} %{speed_download} %{speed_upload}", *args],
                         capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), max(float(out[1]), float(out[2])) / (1 << 20)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=int, default=2)
    ap.add_argument("--limit-mib", type=int, default=64)
    ap.add_argument("--build")
    args = ap.parse_args()
    build = args.build or build_bench("qvhub-service")

    home = tempfile.mkdtemp(prefix="qvhub-davbrowse-bench-")
    data = os.path.join(home, "data")
    os.makedirs(os.path.join(data, "up"))
    big = os.path.join(data, "big.bin")
    with open(big, "wb") as f:
        f.truncate(args.gib << 30)  # sparse: the disk is not what is measured
    dav = {"dav": {"index": 1, "port": free_port(), "flag": False, "protocol": "https",
                   "port2": free_port(), "flag2": True, "protocol2": "http",
                   "webProtocol": False}}
    proc = None
    failed = False
    try:
        proc, port = start_service(build, home, sections=dav, tmpStorage=os.path.join(home, "tmp"))
        wait_port(dav["dav"]["port2"])
        base = f"http://127.0.0.1:{port}"
        curl(base + "/webdav-file/api?path=" + data)  # the client and the engine warm up
        steps = [
            (f"upload {args.gib} GiB", ["-F", f"path={data}/up", "-F", f"file=@{big}",
                                        base + "/webdav-upload-file"]),
            (f"download {args.gib} GiB", [f"{base}/webdav-download-file/x?path={data}/up/big.bin"]),
        ]
        print(f"{'step':<20} {'status':>6} {'MiB/s':>8} {'peak before':>12} {'peak during':>12}")
        for name, curl_args in steps:
            before = rss_kib(proc.pid)
            sampler = Sampler(proc.pid)
            sampler.start()
            start = time.time()
            status, speed = curl(*curl_args)
            seconds = time.time() - start
            sampler.done = True
            sampler.join()
            grew = (sampler.high - before) / 1024
            print(f"{name:<20} {status:>6} {speed:>8.0f} {before / 1024:>10.1f}Mi "
                  f"{sampler.high / 1024:>10.1f}Mi  ({seconds:.1f} s)")
            if grew > args.limit_mib or status >= 300 and status != 201 or status == 0:
                failed = True
        if os.path.getsize(os.path.join(data, "up", "big.bin")) != args.gib << 30:
            print("the uploaded copy has another size")
            failed = True
    finally:
        stop(proc)
        shutil.rmtree(home, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

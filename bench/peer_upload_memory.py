#!/usr/bin/env python3
"""Checks that a large upload through the peer sync client keeps both ends' memory flat:
the client (the probe program) streams a file of G GiB to a second service's
"/upload-http-file" while this script samples both processes' resident size from /proc;
then the copy's size and modification second are checked.

Usage: bench/peer_upload_memory.py [--gib G] [--limit-mib M] [--build DIR]
Builds build/bench (Release) first unless --build names a build folder that holds
qvhub-service and the probe. Exits 1 when either process's peak grows by more than the
limit (the client against its own peak for a 4 KiB file) or the copy differs."""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import free_port, wait_port, build_bench

PASSWORD = "Bench-Peer-1"


def rss_kib(pid):
    """(current, peak) resident KiB of a process; None once it has ended."""
    try:
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    rss, hwm = re.search(r"VmRSS:\s+(\d+)", text), re.search(r"VmHWM:\s+(\d+)", text)
    if not rss or not hwm:
        return None  # ended, not yet reaped
    return int(rss.group(1)), int(hwm.group(1))


class Sampler(threading.Thread):
    """The highest resident size seen of a process, every 20 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.high, self.done = pid, 0, False

    def run(self):
        while not self.done:
            r = rss_kib(self.pid)
            if r is None:
                return
            self.high = max(self.high, r[0], r[1])
            time.sleep(0.02)


def find(build, *names):
    for name in names:
        for root, _, files in os.walk(build):
            if name in files:
                return os.path.join(root, name)
    sys.exit(f"{names[0]} not found in {build}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--gib", type=int, default=2)
    ap.add_argument("--limit-mib", type=int, default=64)
    ap.add_argument("--build", help="a build folder to take the programs from")
    args = ap.parse_args()

    build = args.build or build_bench("qvhub-service", "sync_bench_probe")
    service = find(build, "qvhub-service")
    probe = find(build, "sync_bench_probe", "sync_client_probe")

    home = tempfile.mkdtemp(prefix="qvhub-peer-bench-", dir="/var/tmp")
    proc = None
    failed = False
    try:
        dst = os.path.join(home, "dst")
        os.makedirs(dst)
        os.makedirs(os.path.join(home, "conf"))
        os.makedirs(os.path.join(home, "log"))
        os.makedirs(os.path.join(home, "tmpStorage"))
        exe = os.path.join(home, "qvhub-service")
        shutil.copy2(service, exe)
        port = free_port()
        digest = hashlib.md5(PASSWORD.encode()).hexdigest()
        alice = {"username": "alice", "password": digest, "roleStatus": "on",
                 "localFileSwitch": True, "localFilePath": dst,
                 "localDir": [{"dir": dst, "fileName": "/dst"}]}
        with open(os.path.join(home, "conf", "qvhub.cfg"), "w") as f:
            admin = {"username": "admin", "password": digest, "roleStatus": "on",
                     "localFilePath": "/"}
            json.dump({"admin": {"username": "admin", "webPort": port, "webdavSwitch": False,
                                 "FileSwitch": True,
                                 "tmpStorage": os.path.join(home, "tmpStorage")},
                       "user": [admin, alice]}, f)
        dead = "127.0.0.1:9"
        with open(os.path.join(home, "conf", "service.json"), "w") as f:
            json.dump({"endpoints": {
                "echoIPv4": [f"https://{dead}/"], "echoIPv6": [f"https://{dead}/"],
                "dnsResolver": dead, "dataServer": "127.0.0.1", "versionServer": "127.0.0.1",
                "p2pServer": "127.0.0.1", "dataServerFallback": "127.0.0.1",
                "versionServerFallback": "127.0.0.1", "p2pServerFallback": "127.0.0.1:6999",
                "managementHost": "127.0.0.1"}}, f)
        proc = subprocess.Popen([exe], cwd=home, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        wait_port(port)

        big = os.path.join(home, "big.bin")
        with open(big, "wb") as f:
            f.truncate(args.gib << 30)  # sparse: the disk is not what is measured
        mtime = 1_500_000_000
        os.utime(big, (mtime, mtime))
        target = os.path.join(dst, "big.bin")
        base = f"http://127.0.0.1:{port}"
        # A small upload first: the engine's and the client's own start-up allocations.
        small = os.path.join(home, "small.bin")
        with open(small, "wb") as f:
            f.write(b"s" * 4096)
        warm = subprocess.Popen([probe, base, "alice", digest, "upload", target + ".warm", small],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        warm_sampler = Sampler(warm.pid)
        warm_sampler.start()
        warm.wait()
        warm_sampler.done = True
        warm_sampler.join()
        client_base = warm_sampler.high
        service_before = rss_kib(proc.pid)[1]

        client = subprocess.Popen([probe, base, "alice", digest, "upload", target, big],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        samplers = [Sampler(proc.pid), Sampler(client.pid)]
        for s in samplers:
            s.start()
        start = time.time()
        out, _ = client.communicate()
        seconds = time.time() - start
        for s in samplers:
            s.done = True
            s.join()
        service_after = rss_kib(proc.pid)[1]
        outcome = [line for line in out.splitlines() if line.startswith("{")]
        st = os.stat(target) if os.path.exists(target) else None
        rate = (args.gib << 10) / seconds
        print(f"upload {args.gib} GiB through the peer client: {rate:.0f} MiB/s ({seconds:.1f} s), "
              f"outcome {outcome[-1] if outcome else out.strip()!r}")
        print(f"service peak: {service_before / 1024:.1f} MiB before, "
              f"{service_after / 1024:.1f} MiB after")
        print(f"client peak: {client_base / 1024:.1f} MiB for 4 KiB, "
              f"{samplers[1].high / 1024:.1f} MiB for {args.gib} GiB")
        ok_copy = (st is not None and st.st_size == args.gib << 30 and
                   int(st.st_mtime) == mtime)
        print(f"copy: size {st.st_size if st else None}, modification second "
              f"{int(st.st_mtime) if st else None} ({'ok' if ok_copy else 'WRONG'})")
        if (service_after - service_before) / 1024 > args.limit_mib:
            failed = True
        if (samplers[1].high - client_base) / 1024 > args.limit_mib:
            failed = True
        if not ok_copy or not outcome or '"ok"' not in outcome[-1]:
            failed = True
    finally:
        if proc:
            proc.terminate()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

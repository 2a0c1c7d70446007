#!/usr/bin/env python3
"""A sync task's rescan that finds nothing new, against `rclone sync` of the same tree to
the same WebDAV target with nothing to copy.

Makes FILES files of 1 to 8 KiB in 1,000 folders, serves an empty folder with
`rclone serve webdav` on loopback (Basic sign-in, one log line per request), copies the tree
once through a channel-1 task of the sync engine (bench/sync_rescan_driver.cpp, the
service's SyncService with its WebDAV client on a clock of its own), then times in turn our
rescan (from its due tick to "总数:N, 文件未更新") and `rclone sync` of the tree to the
same folder. Reports wall time, CPU time, peak memory and the requests the server logged
for each (best wall time of the rounds; the other figures of that round).
Target: our rescan takes at most 0.5 of rclone's wall time; exits 1 when missed.

Usage: bench/sync_rescan_vs_rclone.py [--files N] [--rounds R] [--keep DIR]"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import build_bench, free_port, wait_port

USER, PASSWORD = "bench", "bench-pw"
REQUEST_LINE = re.compile(r"INFO  : .*: [A-Z]+ from 127\.0\.0\.1:")


def make_tree(root, files, folders=1000):
    rng = random.Random(47)
    per = files // folders
    for f in range(folders):
        d = os.path.join(root, f"a{f // 100:02}", f"b{f % 100:02}")
        os.makedirs(d)
        for i in range(per + (1 if f < files % folders else 0)):
            with open(os.path.join(d, f"f{i:04}.dat"), "wb") as out:
                out.write(os.urandom(rng.randint(1024, 8192)))


def requests_logged(log):
    with open(log, encoding="utf-8", errors="replace") as f:
        return sum(1 for line in f if REQUEST_LINE.search(line))


def run_rclone_sync(src, port, obscured, log):
    before = requests_logged(log)
    start = time.perf_counter()
    proc = subprocess.Popen(["rclone", "--config", os.devnull, "sync", src, ":webdav:/copy",
                             "--webdav-url", f"http://127.0.0.1:{port}", "--webdav-user", USER,
                             "--webdav-pass", obscured, "--stats", "0", "-v"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read().decode(errors="replace")
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"rclone sync failed:\n{err[-2000:]}")
    if "Copied (new)" in err or "Copied (replaced" in err:
        sys.exit(f"rclone sync copied files: the targets differ\n{err[-2000:]}")
    time.sleep(0.2)
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "peakKiB": usage.ru_maxrss,
            "requests": requests_logged(log) - before}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--keep", default="", help="a folder for the trees (kept afterwards)")
    args = ap.parse_args()
    build = build_bench("sync_rescan_driver")
    driver = os.path.join(build, "bench", "sync_rescan_driver")
    work = args.keep or tempfile.mkdtemp(prefix="qvhub-rescan-")
    src, dst, log = (os.path.join(work, n) for n in ("src", "dst", "rclone.log"))
    if not os.path.isdir(src):
        print(f"making {args.files} files in {src}", flush=True)
        make_tree(src, args.files)
    shutil.rmtree(dst, ignore_errors=True)
    os.makedirs(os.path.join(dst, "copy"))
    digest = hashlib.md5(PASSWORD.encode()).hexdigest()  # a task sends its stored digest
    port = free_port()
    server = subprocess.Popen(["rclone", "--config", os.devnull, "serve", "webdav", dst,
                               "--addr", f"127.0.0.1:{port}", "--user", USER, "--pass", digest,
                               "-v", "--log-file", log],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc = None
    try:
        wait_port(port)
        proc = subprocess.Popen([driver, src, f"http://127.0.0.1:{port}", USER, digest, "/copy",
                                 str(args.files)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)

        def expect(prefix):
            while True:
                line = proc.stdout.readline()
                if not line:
                    sys.exit("the driver ended early")
                if line.startswith(prefix):
                    return line.strip()

        print(expect("synced "), "s (first copy through the task)", flush=True)
        ours = []
        for _ in range(args.rounds):
            expect("ready")
            before = requests_logged(log)
            proc.stdin.write("\n")
            proc.stdin.flush()
            figures = json.loads(expect("{"))
            time.sleep(0.2)
            figures["requests"] = requests_logged(log) - before
            ours.append(figures)
        proc.stdin.close()
        proc.wait(timeout=60)
        obscured = subprocess.run(["rclone", "--config", os.devnull, "obscure", digest],
                                  capture_output=True, text=True, check=True).stdout.strip()
        theirs = [run_rclone_sync(src, port, obscured, log) for _ in range(args.rounds + 1)][1:]
    finally:
        if proc and proc.poll() is None:
            proc.kill()
        server.terminate()
        server.wait(timeout=10)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    best_ours = min(ours, key=lambda f: f["wall"])
    best_theirs = min(theirs, key=lambda f: f["wall"])
    load = os.getloadavg()
    print(f"{args.files} files, {os.cpu_count()} CPUs, load average {load[0]:.1f} {load[1]:.1f} "
          f"{load[2]:.1f}")
    print(f"{'':22}{'wall s':>9}{'CPU s':>9}{'peak MiB':>10}{'requests':>10}")
    for name, f in (("sync task rescan", best_ours), ("rclone sync", best_theirs)):
        print(f"{name:22}{f['wall']:9.3f}{f['cpu']:9.3f}{f['peakKiB'] / 1024:10.1f}"
              f"{f['requests']:10d}")
    ratio = best_ours["wall"] / best_theirs["wall"]
    print(f"wall time ratio {ratio:.3f} (target at most 0.5)")
    return 0 if ratio <= 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Folder archives against the tools a user would pick instead, in one run: "gzip-folder"
(the answer comes when the archive is complete) against `zip -r -1` and `bsdtar` at
compression level 1 on the same folder of many text-like files. The service and both
tools run on the same CPUs (taskset): once on the CPUs given by --cpus (default: all this
process may use), once on --two (default: the last two of them). Rounds alternate between
the three sides; the best of R rounds counts, after a warm-up of each.

Usage: bench/folder_zip_vs_zip.py [--folder-mib M] [--files N] [--rounds R] [--cpus LIST]
       [--two LIST]
Builds build/bench (Release) first; needs zip and bsdtar (scripts/deps.sh --bench)."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import build_bench, start_service, stop
from transfer_vs_nginx import make_folder


def cpu_list(cpus):
    return ",".join(str(c) for c in sorted(cpus))


def main():
    usable = sorted(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser()
    ap.add_argument("--folder-mib", type=int, default=300)
    ap.add_argument("--files", type=int, default=10_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpus", default=cpu_list(usable))
    ap.add_argument("--two", default=cpu_list(usable[-2:]))
    args = ap.parse_args()
    for tool in ("zip", "bsdtar", "unzip", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/deps.sh --bench")

    build = build_bench("qvhub-service")
    home = tempfile.mkdtemp(prefix="qvhub-folder-zip-bench-", dir="/var/tmp")
    proc = None
    try:
        data = os.path.join(home, "data")
        folder = os.path.join(data, "many")
        make_folder(folder, args.folder_mib, args.files)
        proc, port = start_service(build, home)
        out_dir = os.path.join(home, "out")
        os.makedirs(out_dir)
        theirs_zip = os.path.join(out_dir, "many.zip")
        sizes = {}

        def ours(cpus, check=False):
            reply = json.loads(subprocess.run(
                ["curl", "-s", "-f", "--data-urlencode", f"path={folder}",
                 f"http://127.0.0.1:{port}/gzip-folder"],
                capture_output=True, text=True, check=True).stdout)
            if reply["errCode"] != 0:
                sys.exit(f"gzip-folder: {reply}")
            archive = reply["errMsg"]
            if check:
                test = subprocess.run(["unzip", "-tq", archive], capture_output=True, text=True)
                if test.returncode != 0:
                    sys.exit(f"the archive does not test clean: {test.stdout[-400:]}")
            sizes["qvhub"] = os.path.getsize(archive)
            shutil.rmtree(os.path.dirname(archive))

        def tool(name, command):
            def run(cpus):
                if os.path.exists(theirs_zip):
                    os.unlink(theirs_zip)
                done = subprocess.run(["taskset", "-c", cpus, *command], cwd=data,
                                      capture_output=True, text=True)
                if done.returncode != 0:
                    sys.exit(f"{name}: {done.stdout}{done.stderr}")
                sizes[name] = os.path.getsize(theirs_zip)
                os.unlink(theirs_zip)
            return run

        sides = {
            "qvhub": ours,
            "zip -r -1": tool("zip -r -1", ["zip", "-q", "-r", "-1", theirs_zip, "many"]),
            "bsdtar": tool("bsdtar", ["bsdtar", "--options", "zip:compression-level=1", "-a",
                                      "-cf", theirs_zip, "many"]),
        }
        rows = []
        for cpus in (args.cpus, args.two):
            label = f"{len(cpus.split(','))} CPUs ({cpus})"
            label = label if len(label) <= 24 else label.split(" (")[0]
            # Every thread of the service, and those it starts later, on these CPUs.
            subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(proc.pid)], check=True,
                           stdout=subprocess.DEVNULL)
            best = {name: float("inf") for name in sides}
            ours(cpus, check=True)
            for name, run in sides.items():
                run(cpus)  # warm-up: page cache, directory and inode caches
            for _ in range(args.rounds):
                for name, run in sides.items():
                    start = time.perf_counter()
                    run(cpus)
                    best[name] = min(best[name], time.perf_counter() - start)
            print(f"{label}: " + ", ".join(f"{n} {t:.2f} s" for n, t in best.items()),
                  flush=True)
            rows.append((label, best))

        print(f"{args.folder_mib} MiB in {args.files} files, best of {args.rounds}")
        print(f"{'CPUs':24} {'qvhub s':>8} {'zip -r -1':>10} {'ratio':>6} {'bsdtar':>8} "
              f"{'ratio':>6}")
        for label, best in rows:
            q = best["qvhub"]
            print(f"{label:24} {q:8.2f} {best['zip -r -1']:10.2f} {best['zip -r -1'] / q:6.2f} "
                  f"{best['bsdtar']:8.2f} {best['bsdtar'] / q:6.2f}")
        print("archive size, MiB: " + ", ".join(f"{n} {s / (1 << 20):.0f}"
                                                 for n, s in sizes.items()))
        print("(ratio: the tool's time / ours; targets: at least 3 on all CPUs, 1.5 on two)")
    finally:
        stop(proc)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Times the listing API on a folder of many files against `ls -l` of the same folder, in
one run, and prints the ratio.

Usage: bench/list_vs_ls.py [--entries N] [--rounds R] [--sort CODE]
Builds build/bench (Release) first. `ls -l` runs with LC_ALL=C (byte order, no collation
tables), its output to /dev/null; the API is fetched by curl from loopback as "nologin"
(loopback sign-in on), its body to /dev/null. Each side gets one warm-up, then the best
of R rounds counts."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from benchlib import best_of, build_bench, start_service, stop


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--entries", type=int, default=100_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--sort", default="0", help="sort code of the listing (0 to 6)")
    args = ap.parse_args()

    build = build_bench("qvhub-service")

    home = tempfile.mkdtemp(prefix="qvhub-bench-")
    proc = None
    try:
        folder = os.path.join(home, "many")
        os.makedirs(folder)
        for i in range(args.entries):
            with open(os.path.join(folder, f"file-{i:06}.txt"), "w") as f:
                f.write("x" * (i % 997))
        proc, port = start_service(build, home)

        url = f"http://127.0.0.1:{port}/api/qv/v1/get-fileList?path={folder}"
        if args.sort != "0":
            url = f"http://127.0.0.1:{port}/file-management/api?path={folder}&sort={args.sort}"
        probe = subprocess.run(["curl", "-s", url], capture_output=True, text=True, check=True)
        reply = json.loads(probe.stdout)
        if reply.get("count") != args.entries:
            sys.exit(f"the API listed {reply.get('count')} rows: {probe.stdout[:200]}")

        env = dict(os.environ, LC_ALL="C")
        ls = best_of(args.rounds, lambda: subprocess.run(
            ["ls", "-l", folder], stdout=subprocess.DEVNULL, env=env, check=True))
        api = best_of(args.rounds, lambda: subprocess.run(
            ["curl", "-s", "-o", "/dev/null", url], check=True))
        size = len(probe.stdout.encode())
        print(f"entries {args.entries}, sort {args.sort}, reply {size / (1 << 20):.1f} MiB")
        print(f"ls -l   {ls * 1000:8.1f} ms")
        print(f"API     {api * 1000:8.1f} ms")
        print(f"ratio   {api / ls:8.2f}  (target: at most 3)")
    finally:
        stop(proc)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

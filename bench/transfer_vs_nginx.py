#!/usr/bin/env python3
"""Downloads of the file manager against nginx and zip, in one run: a large file through
"download-file" against nginx serving the same file, and a folder of many files packed by
"gzip-folder" (the archive is complete when the answer comes) against `zip -r` of the same
folder. Prints the figures and their ratios.

Usage: bench/transfer_vs_nginx.py [--file-mib M] [--folder-mib M] [--files N] [--rounds R]
Builds build/bench (Release) first; needs nginx and zip (scripts/deps.sh --bench). The
service runs as "nologin" from loopback; each side gets a warm-up (page cache), then the
best of R rounds counts."""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

from benchlib import (best_of, build_bench, download_mib_per_s, free_port, start_service,
                      stop, wait_port)


def text_like(rng, size):
    """Data that compresses about as ordinary documents do (roughly 3:1)."""
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(4000)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + b" "
        if rng.random() < 0.05:
            out += bytes(rng.getrandbits(8) for _ in range(16))
    return bytes(out[:size])


def make_folder(folder, mib, files):
    """mib MiB of text-like data in files files, spread over 100 sub-folders."""
    rng = random.Random(7)
    per_file = (mib << 20) // files
    pool = [text_like(rng, per_file * 2) for _ in range(8)]
    for i in range(files):
        sub = os.path.join(folder, f"d{i % 100:02}")
        os.makedirs(sub, exist_ok=True)
        src = pool[i % len(pool)]
        start = rng.randrange(0, per_file)
        with open(os.path.join(sub, f"f{i:05}.txt"), "wb") as f:
            f.write(src[start:start + per_file])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--file-mib", type=int, default=1024)
    ap.add_argument("--folder-mib", type=int, default=1024)
    ap.add_argument("--files", type=int, default=10_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--zip64-gib", type=int, default=5,
                    help="also pack a file of this size and test the archive (0: skip)")
    args = ap.parse_args()
    for tool in ("nginx", "zip"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/deps.sh --bench")

    build = build_bench("qvhub-service")

    home = tempfile.mkdtemp(prefix="qvhub-transfer-bench-", dir="/var/tmp")
    os.chmod(home, 0o755)  # nginx workers run as another user
    procs = []
    try:
        data = os.path.join(home, "data")
        os.makedirs(data)
        big = os.path.join(data, "big.bin")
        with open(big, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(args.file_mib):
                f.write(chunk)
        folder = os.path.join(data, "many")
        make_folder(folder, args.folder_mib, args.files)

        proc, port = start_service(build, home)
        procs.append(proc)

        nginx_port = free_port()
        conf = os.path.join(home, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""
daemon off;
worker_processes 4;
pid {home}/nginx.pid;
error_log {home}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
    access_log {home}/nginx-access.log;
    client_body_temp_path {home}/nginx-body;
    proxy_temp_path {home}/nginx-proxy;
    fastcgi_temp_path {home}/nginx-fastcgi;
    uwsgi_temp_path {home}/nginx-uwsgi;
    scgi_temp_path {home}/nginx-scgi;
    sendfile on;
    tcp_nopush on;
    server {{ listen 127.0.0.1:{nginx_port}; root {home}; }}
}}
""")
        procs.append(subprocess.Popen(["nginx", "-c", conf, "-p", home],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_port(nginx_port)

        base = f"http://127.0.0.1:{port}"
        ours = download_mib_per_s(f"{base}/api/qv/v1/download-file?path={big}", args.rounds, warm_up=True)
        theirs = download_mib_per_s(f"http://127.0.0.1:{nginx_port}/data/big.bin", args.rounds, warm_up=True)
        print(f"download: {ours:.0f} against nginx {theirs:.0f} MiB/s", flush=True)

        archives = []

        def gzip_folder():
            out = subprocess.run(["curl", "-s", "-f", "--data-urlencode", f"path={folder}",
                                  f"{base}/gzip-folder"], capture_output=True, text=True,
                                 check=True).stdout
            reply = json.loads(out)
            if reply["errCode"] != 0:
                sys.exit(f"gzip-folder: {out}")
            archives.append(reply["errMsg"])

        zip_out = os.path.join(home, "zip-r")
        os.makedirs(zip_out)
        zipped = os.path.join(zip_out, "many.zip")

        def zip_r():
            if os.path.exists(zipped):
                os.unlink(zipped)
            run = subprocess.run(["zip", "-q", "-r", zipped, "many"], cwd=data,
                                 capture_output=True, text=True)
            if run.returncode != 0:
                sys.exit(f"zip -r: {run.stdout}{run.stderr}")

        ours_zip = best_of(args.rounds, gzip_folder)
        print(f"gzip-folder: {ours_zip:.2f} s", flush=True)
        zip_time = best_of(args.rounds, zip_r)
        print(f"zip -r: {zip_time:.2f} s", flush=True)
        check = subprocess.run(["unzip", "-tq", archives[-1]], capture_output=True, text=True)
        if check.returncode != 0:
            sys.exit(f"the archive does not test clean: {check.stdout[-400:]}")
        ours_size = os.path.getsize(archives[-1])
        zip_size = os.path.getsize(zipped)

        if args.zip64_gib:
            # An archive over 4 GiB: sizes and offsets in ZIP64 records, checked by unzip.
            wide = os.path.join(data, "wide")
            os.makedirs(wide)
            # Incompressible, so the archive itself passes 4 GiB and the entry after it
            # starts beyond what 32-bit offsets reach.
            with open(os.path.join(wide, "noise.bin"), "wb") as f:
                chunk = os.urandom(1 << 20)
                for _ in range(args.zip64_gib << 10):
                    f.write(chunk)
            with open(os.path.join(wide, "after.txt"), "w") as f:
                f.write("after")
            out = subprocess.run(["curl", "-s", "-f", "--data-urlencode", f"path={wide}",
                                  f"{base}/gzip-folder"], capture_output=True, text=True,
                                 check=True).stdout
            wide_zip = json.loads(out)["errMsg"]
            check = subprocess.run(["unzip", "-tq", wide_zip], capture_output=True, text=True)
            verdict = "passes" if check.returncode == 0 else "FAILS: " + check.stdout[-300:]
            size = os.path.getsize(wide_zip) / (1 << 30)
            print(f"unzip -t of a {size:.1f} GiB folder archive: {verdict}")
            os.unlink(wide_zip)

        print(f"{'measure':44} {'qvhub':>10} {'other':>10} {'ratio':>7}")
        print(f"{f'{args.file_mib} MiB file, MiB/s (nginx)':44} {ours:10.0f} {theirs:10.0f} "
              f"{ours / theirs:7.2f}  (target: at least 0.95)")
        label = f"{args.folder_mib} MiB in {args.files} files, s (zip -r)"
        print(f"{label:44} {ours_zip:10.2f} {zip_time:10.2f} {zip_time / ours_zip:7.2f}  "
              f"(zip -r time / ours; target: at least 1)")
        print(f"{'archive size, MiB':44} {ours_size / (1 << 20):10.0f} "
              f"{zip_size / (1 << 20):10.0f}")
    finally:
        for p in procs:
            stop(p)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

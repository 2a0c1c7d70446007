#!/usr/bin/env python3
"""Measures how long the home information takes when many browsers poll it at once: the
real service, an administrator's session, rounds of N concurrent GET get-homeInfo.

Usage: bench/home_pollers.py [--pollers N] [--rounds R] [--binary PATH]
Without --binary it builds qvhub-service in build/bench (Release)."""

import argparse
import concurrent.futures
import os
import subprocess
import sys
import time

from benchlib import REPO, build_bench
sys.path.insert(0, os.path.join(REPO, "tests", "system"))

import qvfixture  # noqa: E402
from browser import Browser, account  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pollers", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--binary", default="")
    args = ap.parse_args()

    binary = args.binary
    if not binary:
        build = build_bench("qvhub-service")
        binary = os.path.join(build, "src", "service", "qvhub-service")
    qvfixture.SERVICE_BIN = binary

    home = qvfixture.ProgramDir()
    port = qvfixture.free_port()
    home.write_json(os.path.join("conf", "qvhub.cfg"), {
        "admin": {"username": "admin", "webPort": port, "webdavSwitch": False},
        "user": [account("admin", "bench-pass", localFilePath="/")]})
    try:
        home.start()
        qvfixture.wait_for_port(port, timeout=60, proc=home.proc)
        base = f"http://127.0.0.1:{port}"
        admin = Browser(base)
        assert admin.sign_in("admin", "bench-pass")["errCode"] == 0
        with open(admin.jar, encoding="utf-8") as f:
            value = [line.split("\t")[6].strip() for line in f if "\tmySession\t" in line][0]

        def poll(_):
            t = time.monotonic()
            out = subprocess.run(["curl", "-s", "--max-time", "60", "--interface", "127.0.0.2",
                                  "-H", f"Cookie: mySession={value}",
                                  base + "/api/qv/v1/get-homeInfo"],
                                 capture_output=True, text=True)
            assert '"hostInfo"' in out.stdout, out.stdout
            return time.monotonic() - t

        worst = []
        with concurrent.futures.ThreadPoolExecutor(args.pollers) as pool:
            for _ in range(args.rounds):
                times = list(pool.map(poll, range(args.pollers)))
                worst.append(max(times))
                time.sleep(1)
        print(f"{args.pollers} pollers, {args.rounds} rounds: slowest answer per round "
              f"{min(worst):.3f}..{max(worst):.3f} s (first round {worst[0]:.3f} s)")
        admin.close()
    finally:
        home.remove()


if __name__ == "__main__":
    main()

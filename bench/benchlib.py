"""What the benchmarks share: the Release build with benchmarks on, loopback ports and
timing helpers."""

import os
import socket
import subprocess
import sys
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def build_bench(*targets):
    """Builds the targets in build/bench (Release) and returns that folder."""
    build = os.path.join(REPO, "build", "bench")
    subprocess.run(["cmake", "-S", REPO, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQVHUB_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j", "3", "--target", *targets],
                   check=True, stdout=subprocess.DEVNULL)
    return build


def free_port(udp_too=False):
    """A free loopback TCP port; with udp_too also free for UDP (iperf3 -u needs both)."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            if not udp_too:
                return port
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                try:
                    u.bind(("0.0.0.0", port))
                except OSError:
                    continue
            return port


def wait_port(port):
    for _ in range(1200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"port {port} did not open")


def best_of(rounds, run):
    """The shortest of rounds timed runs, after one warm-up (directory and inode caches)."""
    run()
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def download_mib_per_s(url, rounds=3, warm_up=False, cpus=""):
    """The best download rate of curl over the rounds, in MiB/s; cpus pins curl (taskset)."""
    best = 0.0
    pin = ["taskset", "-c", cpus] if cpus else []
    for _ in range(rounds + (1 if warm_up else 0)):
        out = subprocess.run([*pin, "curl", "-s", "-f", "-o", "/dev/null", "-w", "%{speed_download}",
                              url], capture_output=True, text=True, check=True).stdout
        best = max(best, float(out) / (1 << 20))
    return best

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


def cpu_seconds(pids):
    """User and system time of the processes and their children, reaped or running (socat's
    UDP children outlive the test)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            continue  # ended meanwhile: its parent's reaped time holds it
        total += sum(int(x) for x in fields[11:15]) / os.sysconf("SC_CLK_TCK")
        total += cpu_seconds(children)
    return total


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


# Outside services point at a closed loopback port, so a benchmark never leaves the machine.
_DEAD = "127.0.0.1:9"
_ENDPOINTS = {
    "echoIPv4": [f"https://{_DEAD}/"], "echoIPv6": [f"https://{_DEAD}/"],
    "dnsResolver": _DEAD, "dataServer": "127.0.0.1", "versionServer": "127.0.0.1",
    "p2pServer": "127.0.0.1", "dataServerFallback": "127.0.0.1",
    "versionServerFallback": "127.0.0.1", "p2pServerFallback": "127.0.0.1:6999",
    "managementHost": "127.0.0.1", "cloudDriveApi": f"http://{_DEAD}",
    "cloudDriveUpload": f"http://{_DEAD}"}


def start_service(build, home, sections=None, **admin):
    """Starts the Release service in home (signed in from loopback, WebDAV off, more admin
    settings from the keywords, more sections of the configuration file from sections)
    and waits for its web port; returns (process, port)."""
    import json
    import shutil
    for d in ("conf", "log"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    exe = os.path.join(home, "qvhub-service")
    shutil.copy2(os.path.join(build, "src", "service", "qvhub-service"), exe)
    port = free_port()
    with open(os.path.join(home, "conf", "qvhub.cfg"), "w") as f:
        json.dump({"admin": {"webPort": port, "loAuthLogin": True, "webdavSwitch": False,
                             **admin}, **(sections or {})}, f)
    with open(os.path.join(home, "conf", "service.json"), "w") as f:
        json.dump({"endpoints": _ENDPOINTS}, f)
    proc = subprocess.Popen([exe], cwd=home, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc, port


def stop(proc):
    """Ends a process started by a benchmark, politely first."""
    if proc is None:
        return
    proc.send_signal(15)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()

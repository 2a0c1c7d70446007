"""Runs the real qvhub-service from a fresh program directory of its own."""

import fcntl
import json
import os
import random
import shutil
import signal
import sys
import socket
import subprocess
import tempfile
import time
import unittest

SERVICE_BIN = os.environ.get("QVHUB_SERVICE_BIN", "")

# Every process a system test starts inherits this mark: the ctest run's process id. The
# run's last test (leftovers.py) looks for processes still carrying it.
RUN_MARK = "QVHUB_TEST_RUN"


def run_mark():
    return os.environ.get(RUN_MARK) or str(os.getppid())


os.environ[RUN_MARK] = run_mark()

# Outside services the service may call, pointed at a closed loopback port so that no
# test ever sends traffic off this machine. Tests that need a service put a fake's
# address in its place.
DEAD = "127.0.0.1:9"
LOOPBACK_ENDPOINTS = {
    "echoIPv4": [f"https://{DEAD}/"],
    "echoIPv6": [f"https://{DEAD}/"],
    "dnsResolver": DEAD,
    "caFile": "",
    "dataServer": "127.0.0.1",
    "versionServer": "127.0.0.1",
    "p2pServer": "127.0.0.1",
    "dataServerFallback": "127.0.0.1",
    "versionServerFallback": "127.0.0.1",
    "p2pServerFallback": "127.0.0.1:6999",
    "managementHost": "127.0.0.1",
    "managementHostFallback": "127.0.0.1",
    "versionPort": "9",
    "downloadServer": "127.0.0.1",
    "downloadServerFallback": "127.0.0.1",
    "downloadPort": "9",
    "formerDataServer": "",
    "aliDns": f"https://{DEAD}",
    "cloudflare": f"https://{DEAD}",
    "tencentCloudDns": f"https://{DEAD}",
    "nameYun": f"https://{DEAD}",
    "pubyun": f"http://{DEAD}",
    "cloudDriveApi": f"http://{DEAD}",
    "cloudDriveUpload": f"http://{DEAD}",
}


_PICKS = random.SystemRandom()

# A port picked here stays reserved, by a lock on a file of its own, until this process
# ends: a parallel test could otherwise pick the same free port before either service
# binds it, and one of them would then talk to the other's service.
_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "qvhub-test-ports")
_held_ports = []  # the lock files' descriptors, open for the process's life


def _reserve(port):
    os.makedirs(_PORT_LOCKS, exist_ok=True)
    fd = os.open(os.path.join(_PORT_LOCKS, str(port)), os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held_ports.append(fd)
    return True


def free_port(kind=socket.SOCK_STREAM):
    """A port that nothing on this host holds right now, TCP or UDP, and that no other pick
    (of this process or another) has returned. Taken from below the kernel's ephemeral
    range, so no outgoing connection of a parallel test can take it before the service
    binds it."""
    for _ in range(200):
        port = _PICKS.randrange(20000, 32000)
        try:
            for k in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(socket.AF_INET, k) as s:
                    s.bind(("127.0.0.1", port))
        except OSError:
            continue
        if _reserve(port):
            return port
    raise AssertionError("no free port below the ephemeral range")


def wait_for_port(port, host="127.0.0.1", timeout=30.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise AssertionError(f"service exited with {proc.returncode} before port {port} opened")
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"port {port} did not open within {timeout}s")


def wait_for(predicate, timeout=60.0, what="condition"):
    """Polls predicate until it is true; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError(f"{what} not reached within {timeout}s")


FAKES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")


class Fake:
    """A fake outside service from tests/fakes/: prints its port, runs until stdin closes."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(FAKES_DIR, script), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line:
            self.stop()
            raise AssertionError(f"fake {script} did not start")
        self.port = int(line)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def end_process(proc, grace):
    """Asks a started program to end, and kills it after the grace time; its exit status
    (None without a program)."""
    if proc is not None and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return None if proc is None else proc.returncode


def end_checked(proc, grace, name, output=lambda: ""):
    """Ends a program that is still running and fails unless it ended with status 0 (a
    crash on the way out, or a kill after the grace time). One that had ended already, by
    the test's own doing or before it was ready, is not judged here."""
    if proc is None or proc.poll() is not None:
        return
    code = end_process(proc, grace)
    if code != 0:
        raise AssertionError(f"{name} ended with status {code}:\n{output()[-3000:]}")


def start_group(cmd, **popen_args):
    """Starts a helper program in a process group of its own, so that end_group ends it
    together with every process it made (socat's fork children, a shell's pipeline)."""
    return subprocess.Popen(list(cmd), start_new_session=True, **popen_args)


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except (ProcessLookupError, PermissionError):
        return False


def end_group(proc, grace=10):
    """Ends a program started by start_group and everything left in its group: SIGTERM,
    then SIGKILL after the grace time. Its exit status (None without a program)."""
    if proc is None:
        return None
    deadline = time.monotonic() + grace
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass
        while time.monotonic() < deadline:
            proc.poll()  # reaps the leader, whose zombie would still count
            if proc.returncode is not None and not _group_alive(proc.pid):
                return proc.returncode
            time.sleep(0.05)
        deadline = time.monotonic() + 10
    proc.wait()
    return proc.returncode


def install_program(binary, env_name, name, prefix, suffix=""):
    """A fresh temporary folder holding the built program; (folder, program path)."""
    if not binary or not os.path.exists(binary):
        raise unittest.SkipTest(f"{env_name} is not set to the built program")
    path = tempfile.mkdtemp(prefix=prefix, suffix=suffix)
    exe = os.path.join(path, name)
    try:
        os.link(binary, exe)
    except OSError:
        shutil.copy2(binary, exe)
    return path, exe


class ProgramDir:
    """A temporary installation: the binary linked in beside its own conf/ and log/."""

    def __init__(self, suffix=""):
        """suffix ends the folder's name (the online upgrade wants one ending "qvhub")."""
        self.path, self.exe = install_program(SERVICE_BIN, "QVHUB_SERVICE_BIN",
                                              "qvhub-service", "qvhub-sys-", suffix)
        os.makedirs(self.file("conf"), exist_ok=True)
        os.makedirs(self.file("log"), exist_ok=True)
        self.proc = None
        self._out = None
        self.set_endpoints()

    def set_endpoints(self, **overrides):
        """Writes conf/service.json with every outside service on loopback."""
        path = self.file("conf", "service.json")
        config = {}
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                config = json.load(f)
        endpoints = dict(config.get("endpoints", {}))
        endpoints.update(LOOPBACK_ENDPOINTS)
        endpoints.update(overrides)
        config["endpoints"] = endpoints
        self.write_json(os.path.join("conf", "service.json"), config)

    def file(self, *parts):
        return os.path.join(self.path, *parts)

    def read(self, *parts):
        with open(self.file(*parts), encoding="utf-8") as f:
            return f.read()

    def write_json(self, rel, value):
        with open(self.file(rel), "w", encoding="utf-8") as f:
            json.dump(value, f, ensure_ascii=False, indent=2)

    def service_log(self):
        """The service log as written so far; empty before it exists."""
        try:
            return self.read("log", "qvhub-service.txt")
        except FileNotFoundError:
            return ""

    def env(self):
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "abort_on_error=0:detect_leaks=1")
        env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
        return env

    def run(self, *args, timeout=60, cwd=None):
        """Runs a one-shot command to its end; started from elsewhere, as users do."""
        return subprocess.run([self.exe, *args], cwd=cwd or tempfile.gettempdir(),
                              env=self.env(), capture_output=True, text=True,
                              timeout=timeout)

    def start(self, *args):
        """Starts the service in the background; its output goes to out.txt."""
        self._out = open(self.file("out.txt"), "w+b")
        self.proc = subprocess.Popen([self.exe, *args], cwd=tempfile.gettempdir(),
                                     env=self.env(), stdout=self._out,
                                     stderr=subprocess.STDOUT)
        return self.proc

    def output(self):
        if self._out is None:
            return ""
        self._out.flush()
        with open(self.file("out.txt"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_exit(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        end_process(self.proc, 10)
        if self._out is not None:
            self._out.close()
            self._out = None

    def remove(self):
        self.stop()
        shutil.rmtree(self.path, ignore_errors=True)


class ServiceTestCase(unittest.TestCase):
    """Each test gets its own program directory, removed afterwards."""

    def setUp(self):
        self.home = ProgramDir()
        self.addCleanup(self.home.remove)

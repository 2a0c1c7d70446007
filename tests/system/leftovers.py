"""Runs after every system test of a ctest run: fails when a process that one of them
started is still alive, and ends it. The tests' processes carry the run's mark in their
environment (qvfixture sets it), which their children and grandchildren inherit."""

import os
import signal
import sys

from qvfixture import RUN_MARK, run_mark


def marked_processes(mark):
    wanted = f"{RUN_MARK}={mark}".encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if wanted not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
        except OSError:  # gone meanwhile, or not ours
            continue
        found.append((int(name), cmd))
    return found


def main():
    mark = run_mark()
    left = marked_processes(mark)
    for pid, cmd in left:
        print(f"left running: {pid} {cmd[:300]}")
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    if left:
        print(f"{len(left)} process(es) outlived the tests of run {mark}")
        return 1
    print(f"no process of run {mark} left")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Visitors of a relay mapping that ask for an endless answer and never read it, held open
beside a normal visitor: the normal one is served, and what both installations hold per
stalled visitor stays small (the exact figure is bench/stalled_visitor_memory.py's)."""

import asyncio
import os
import socket
import threading
import time
import unittest

from relaypair import RelayPair
from webstart import curl

# A sanitizer build keeps freed memory aside for a while; here that would be counted as
# held by the visitors.
os.environ.setdefault("ASAN_OPTIONS", "abort_on_error=0:detect_leaks=1:quarantine_size_mb=0")

HELD = 60
# Resident memory one held visitor may add to either installation, a sanitizer build's own
# overhead included; pipes that keep their big read blocks while the writer is blocked go
# well past it.
PER_VISITOR_KIB = 220
PAGE = b"the normal page"


class Target:
    """A loopback server on its own event loop: "/endless" is answered without end, every
    other path with a short page."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        async def handle(reader, writer):
            line = await reader.readline()
            chunk = b"e" * 65536
            try:
                if b"/endless" in line:
                    writer.write(b"HTTP/1.0 200 OK\r\n\r\n")
                    while True:
                        writer.write(chunk)
                        await writer.drain()
                else:
                    writer.write(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                                 % (len(PAGE), PAGE))
                    await writer.drain()
            except (ConnectionError, OSError):
                pass
            writer.close()

        async def serve():
            self.server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=512)
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()

        self.thread = threading.Thread(target=self._run, args=(serve,), daemon=True)
        self.thread.start()
        ready.wait(10)

    def _run(self, serve):
        asyncio.set_event_loop(self.loop)
        self.loop.run_until_complete(serve())
        self.loop.run_forever()

    def close(self):
        async def stop():
            self.server.close()
            for task in asyncio.all_tasks():
                if task is not asyncio.current_task():
                    task.cancel()

        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def stalled_visitors(port, count):
    """Visitors with a small receive buffer that ask for the endless answer and never read."""
    held = []
    for _ in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        s.sendall(b"GET /endless HTTP/1.0\r\n\r\n")
        held.append(s)
    return held


def settled(pids, limit=60):
    """The processes' RSS once it has stopped growing (each pipe ran into its blocked
    writer), or as it is at the limit."""
    last, still = None, 0
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and still < 4:
        time.sleep(0.5)
        now = [rss_kib(p) for p in pids]
        still = still + 1 if last and all(abs(n - l) <= 256 for n, l in zip(now, last)) else 0
        last = now
    return last


class StalledVisitors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target = Target()
        try:
            cls.pair = RelayPair(log_level="info")
        except BaseException:
            cls.target.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.pair.remove()
        cls.target.close()

    def test_held_visitors_cost_little_and_others_are_served(self):
        port = self.pair.b.publish("endless", self.target.port)
        pids = [self.pair.a.home.proc.pid, self.pair.b.home.proc.pid]
        # First use: the threads, pools and buffers every later visitor shares.
        for s in stalled_visitors(port, 5):
            s.close()
        self.assertEqual(curl(f"http://127.0.0.1:{port}/"), (200, PAGE.decode()))
        before = settled(pids)
        held = stalled_visitors(port, HELD)
        try:
            after = settled(pids)
            status, body = curl(f"http://127.0.0.1:{port}/")
            self.assertEqual((status, body), (200, PAGE.decode()))
            for name, b, a in zip("AB", before, after):
                with self.subTest(installation=name):
                    per = (a - b) / HELD
                    self.assertLess(per, PER_VISITOR_KIB,
                                    f"{name}: {b} KiB before, {a} KiB with {HELD} held")
            # The held visitors are still open: nothing was closed to save memory.
            for s in held:
                s.setblocking(False)
                try:
                    self.assertNotEqual(s.recv(1, socket.MSG_PEEK), b"")
                except BlockingIOError:
                    pass
        finally:
            for s in held:
                s.close()


if __name__ == "__main__":
    unittest.main()

"""Mappings between two slots of one instance, linked through its own rendezvous server and
relayed by it: a pass-through makes every answer unpunchable (on loopback a punch between
two slots succeeds only by chance, so the direct link is the NAT lab's). Real clients:
curl through a TCP mapping, socat through a UDP one."""

import hashlib
import json
import os
import socket
import subprocess
import threading
import time
import unittest

from browser import Browser
from p2pcase import ADMIN, HttpTarget, P2PClass, UdpEcho, UnpunchableRendezvous
from qvfixture import free_port


class RelayedTwoSlotsTest(P2PClass):
    timings = {"mappingStart": 100, "punchConnect": 300, "punchGap": 50}

    @classmethod
    def fakes(cls):
        cls.server_port = free_port()
        cls.front = UnpunchableRendezvous(cls.server_port)
        cls.relay_port = cls.front.port
        return [cls.front]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        admin = Browser(cls.base, "127.0.0.2")
        try:
            admin.sign_in("admin", ADMIN)
            _, _, body = admin.post("/api/qv/v1/start-p2pServer", lport=str(cls.server_port))
        finally:
            admin.close()
        if json.loads(body) != {"errCode": 0, "errMsg": "success"}:
            cls.tearDownClass()
            raise AssertionError(body)

    def setUp(self):
        super().setUp()
        self.target = HttpTarget(b"through the link\n")
        self.addCleanup(self.target.close)
        self.echo = UdpEcho()
        self.addCleanup(self.echo.close)
        for slot in (0, 1):
            self.assertEqual(self.call("/update-p2pClient", id=str(slot), token="pair", name=f"Name{slot + 1}",
                                       brFlag="on"), (0, "success"))
            self.addCleanup(self.stop_slot, slot)
        self.addCleanup(self.call, "/stop-all-p2pListen")
        self.wait_result(0, "P2P建立成功(中转)", 60)
        self.wait_result(1, "P2P建立成功(中转)", 60)

    def test_curl_and_socat_through_the_mappings(self):
        tport, uport = free_port(), free_port(socket.SOCK_DGRAM)
        self.assertEqual(self.call("/start-p2pListen", id="0", name="web", lport=str(tport), cip="127.0.0.1",
                                   cport=str(self.target.port), protocol="tcp"), (0, "success"))
        self.assertEqual(self.call("/start-p2pListen", id="0", name="echo", lport=str(uport), cip="127.0.0.1",
                                   cport=str(self.echo.port), protocol="udp"), (0, "success"))
        for _ in range(3):  # a new connection each time, each with an id of its own
            out = subprocess.run(["curl", "-sS", "--max-time", "10", f"http://127.0.0.1:{tport}/"],
                                 capture_output=True, text=True, timeout=20)
            self.assertEqual((out.returncode, out.stdout), (0, "through the link\n"), out.stderr)
        big = "x" * 3000
        out = subprocess.run(["socat", "-t", "3", "-T", "3", "-", f"UDP4:127.0.0.1:{uport}"], input=big,
                             capture_output=True, text=True, timeout=20)
        self.assertEqual(out.stdout, "echo:" + big, out.stderr)

    def test_bulk_streams_arrive_whole_and_in_order(self):
        """Several connections at once, each sending megabytes to an echo target that reads
        in spurts, while the client also reads in spurts: the channel's reader writes
        straight to a socket that has room and queues what it does not take, so both
        paths and their switches meet here."""
        echo = SlowEcho()
        self.addCleanup(echo.close)
        port = free_port()
        self.assertEqual(self.call("/start-p2pListen", id="0", name="bulk", lport=str(port), cip="127.0.0.1",
                                   cport=str(echo.port), protocol="tcp"), (0, "success"))
        size, results = 6 * 1024 * 1024, {}

        def one(n):
            data = os.urandom(size)
            with socket.create_connection(("127.0.0.1", port), timeout=60) as conn:
                # A first echo before the flood: frames that arrive while the target is
                # still being dialled are kept only up to a bound.
                conn.sendall(data[:1024])
                head = b""
                while len(head) < 1024:
                    chunk = conn.recv(1024 - len(head))
                    if not chunk:
                        break
                    head += chunk
                sender = threading.Thread(target=conn.sendall, args=(data[1024:],))
                sender.start()
                got, digest = len(head), hashlib.sha256(head)
                while got < size:
                    chunk = conn.recv(min(65536, size - got))
                    if not chunk:
                        break
                    digest.update(chunk)
                    got += len(chunk)
                    if got % (1024 * 1024) < len(chunk):
                        time.sleep(0.05)  # the reader lags now and then: the queue fills
                sender.join(60)
            results[n] = (got, digest.hexdigest() == hashlib.sha256(data).hexdigest())

        workers = [threading.Thread(target=one, args=(n,)) for n in range(4)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(120)
        self.assertEqual(results, {n: (size, True) for n in range(4)})


class SlowEcho:
    """A TCP echo on loopback that pauses now and then while reading."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            total = 0
            while True:
                try:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    conn.sendall(chunk)
                except OSError:
                    return
                total += len(chunk)
                if total % (768 * 1024) < len(chunk):
                    time.sleep(0.05)

    def close(self):
        self.listener.close()


if __name__ == "__main__":
    unittest.main()

"""The port-mapping server of the real binary, driven by a scripted mapping client."""

import hashlib
import json
import os
import re
import socket
import subprocess
import threading
import time
import unittest
import zlib

from qvfixture import ProgramDir, free_port, wait_for, wait_for_port
from webstart import hold_port

TOKEN = "abcdefgh"


def login_key(name, token, ts):
    return hashlib.md5(f"{name}{token}{ts}".encode()).hexdigest()


def request(type_, name="", port=0, gzip=False, enc=False, token=TOKEN, key=None,
            proxy_type="tcp"):
    ts = int(time.time())
    return {"type": type_, "proxy_name": name,
            "auth_key": login_key(name, token, ts) if key is None else key,
            "use_encryption": enc, "use_gzip": gzip, "proxy_type": proxy_type,
            "mapping_port": port, "timestamp": ts}


def send_json(sock, obj):
    sock.sendall(json.dumps(obj, separators=(",", ":")).encode() + b"\n")


def frame(payload, gzip):
    if gzip:
        c = zlib.compressobj(6, zlib.DEFLATED, 31)
        payload = c.compress(payload) + c.flush(zlib.Z_SYNC_FLUSH)
    return len(payload).to_bytes(4, "big") + payload


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock, gzip):
    head = read_exact(sock, 4)
    if head is None:
        return None
    payload = read_exact(sock, int.from_bytes(head, "big"))
    if gzip and payload:
        payload = zlib.decompressobj(31).decompress(payload)
    return payload


def closed_by_peer(sock, timeout=10):
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def connects(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def serve_each(sock, handle):
    """Accepts until the socket closes; each connection on a thread of its own."""
    while True:
        try:
            c, _ = sock.accept()
        except OSError:
            return
        threading.Thread(target=handle, args=(c,), daemon=True).start()


class Echo:
    """A TCP echo server on loopback."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=serve_each, args=(self.sock, self._echo), daemon=True).start()

    @staticmethod
    def _echo(c):
        with c:
            while True:
                try:
                    data = c.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                c.sendall(data)

    def close(self):
        self.sock.close()


class Client:
    """One mapping entry: the control connection, its heartbeats and, when it has a target,
    a work connection with a pipe for every type-2 notice."""

    def __init__(self, ctl_port, name, port=0, gzip=False, first=None, heartbeat=None,
                 target=None):
        self.ctl_port, self.name, self.gzip, self.target = ctl_port, name, gzip, target
        self.sock = socket.create_connection(("127.0.0.1", ctl_port), timeout=10)
        send_json(self.sock, first or request(0, name, port, gzip))
        self.file = self.sock.makefile("rb")
        line = self.file.readline()
        self.reply = json.loads(line) if line else None
        self.notices = 0
        self.pongs = 0
        self.lock = threading.Lock()
        if self.reply and self.reply["code"] == 0:
            self.port = self.reply["port"]
            self.sock.settimeout(None)
            threading.Thread(target=self._read, daemon=True).start()
            if heartbeat:
                self.beating = True
                threading.Thread(target=self._beat, args=(heartbeat,), daemon=True).start()

    def _read(self):
        try:
            for line in self.file:
                msg = json.loads(line)
                with self.lock:
                    if msg["type"] == 5:
                        self.pongs += 1
                    elif msg["type"] == 2:
                        self.notices += 1
                if msg["type"] == 2 and self.target:
                    threading.Thread(target=self._work, daemon=True).start()
        except (OSError, ValueError):
            pass

    def _beat(self, every):
        while self.beating:
            try:
                send_json(self.sock, request(4, token="", key=""))
            except OSError:
                return
            time.sleep(every)

    def work_conn(self):
        w = socket.create_connection(("127.0.0.1", self.ctl_port), timeout=10)
        send_json(w, request(1, self.name, self.port))
        return w

    def _work(self):
        w = self.work_conn()
        t = socket.create_connection(("127.0.0.1", self.target), timeout=10)

        def up():  # target to relay
            while True:
                try:
                    data = t.recv(5120)
                except OSError:
                    data = b""
                if not data:
                    w.close()
                    return
                w.sendall(frame(data, self.gzip))

        threading.Thread(target=up, daemon=True).start()
        w.settimeout(None)
        while True:
            try:
                payload = read_frame(w, self.gzip)
            except OSError:
                payload = None
            if payload is None:
                t.close()
                return
            t.sendall(payload)

    def count(self, what):
        with self.lock:
            return getattr(self, what)

    def close(self):
        self.beating = False
        self.sock.close()


class MappingServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = ProgramDir()
        try:
            cls._start()
        except Exception:
            cls.home.remove()
            raise

    @classmethod
    def _start(cls):
        home = cls.home
        # The control port is held by another program at start; the next one is free.
        while True:
            cls.held_ctl = free_port()
            probe = hold_port(cls.held_ctl + 1)
            if probe is not None:
                probe.close()
                break
        cls.holder = hold_port(cls.held_ctl)
        # Two automatic ports side by side, one explicit port, one held by another program.
        while True:
            cls.auto = free_port()
            probe = hold_port(cls.auto + 1)
            if probe is not None and cls.auto + 1 != cls.held_ctl + 1:
                probe.close()
                break
        cls.explicit = free_port()
        cls.taken = free_port()
        cls.taken_holder = hold_port(cls.taken)
        cls.outside_range = free_port()
        valid = f"{cls.auto}-{cls.auto + 1},{cls.explicit},{cls.taken}"
        cls.web = free_port()
        home.write_json(os.path.join("conf", "qvhub.cfg"), {
            "admin": {"webPort": cls.web, "webdavSwitch": False},
            "log": {"level": "debug"},
            "qvs": {"port": cls.held_ctl, "token": TOKEN, "switch": True},
            "serverConfig": {"firstAutoPort": cls.auto, "validPort": valid},
        })
        config = json.loads(home.read("conf", "service.json"))
        # The clients beat every 0.3 s; on a loaded machine a beat can be seconds late.
        config["relayTimings"] = {"heartbeatTimeout": 5000, "workConnWait": 1000,
                                  "firstLineLimit": 1000}
        home.write_json(os.path.join("conf", "service.json"), config)
        home.start()
        cls.ctl = cls.held_ctl + 1
        wait_for_port(cls.ctl, timeout=60, proc=home.proc)

    @classmethod
    def tearDownClass(cls):
        cls.holder.close()
        cls.taken_holder.close()
        cls.home.remove()

    def client(self, *args, **kw):
        c = Client(self.ctl, *args, **kw)
        self.addCleanup(c.close)
        return c

    def test_a_control_port_held_at_start_moves_up(self):
        wait_for(lambda: f"Try server port {self.ctl}" in self.home.service_log(), 10,
                 "the port move in the log")
        # The line follows the listener's opening, which is all setUpClass waited for.
        wait_for(lambda: f":{self.ctl}) success" in self.home.service_log(), 10,
                 "the start on the moved port in the log")

    def test_login_replies(self):
        first = self.client("auto1", heartbeat=0.3)
        self.assertEqual(first.reply, {"type": 3, "code": 0, "msg": "", "port": self.auto})
        second = self.client("auto2", heartbeat=0.3)
        self.assertEqual(second.reply, {"type": 3, "code": 0, "msg": "", "port": self.auto + 1})
        self.assertTrue(connects(self.auto))

        def refused(first_line, code, msg, port):
            c = Client(self.ctl, "x", first=first_line)
            self.assertEqual(c.reply, {"type": 3, "code": code, "msg": msg, "port": port})
            self.assertTrue(closed_by_peer(c.sock))
            c.close()

        # A working port is refused before the key is looked at.
        refused(request(0, "other", self.auto, key="wrong"), 2,
                f"mappingport:{self.auto} already in use", self.auto)
        refused(request(0, "intruder", self.explicit, key="0" * 32), 2,
                "authorization failed(intruder)", self.explicit)
        self.assertFalse(connects(self.explicit))
        refused(request(4, "beat", 0), 2, "Unsupport login message type [4]", 0)
        refused(request(0, "held", self.taken), 3, f"mappingport:{self.taken} already in use",
                self.taken)
        refused(request(0, "big", 70000), 4, "mappingport:70000 invalid", 70000)
        refused(request(0, "neg", -1), 4, "mappingport:-1 invalid", -1)
        refused(request(0, "range", self.outside_range), 4,
                f"mappingport:{self.outside_range} not in valid range", self.outside_range)

        third = self.client("explicit", self.explicit, heartbeat=0.3)
        self.assertEqual(third.reply["code"], 0)
        self.assertEqual(third.reply["port"], self.explicit)
        # Every allowed port is now taken.
        refused(request(0, "auto3", 0), 4, "not found mappingport(0)", 0)

        # A work connection for a port without a mapping is closed, unanswered.
        w = socket.create_connection(("127.0.0.1", self.ctl), timeout=10)
        send_json(w, request(1, "ghost", self.outside_range))
        self.assertTrue(closed_by_peer(w))
        w.close()

        for c in (first, second, third):
            self.assertGreater(c.count("pongs"), 0)
            c.close()
        for port in (self.auto, self.auto + 1, self.explicit):
            wait_for(lambda: not connects(port), 10, f"the freed public port {port}")

        # No key or token reaches the log.
        log = self.home.service_log()
        self.assertIn('"auth_key":"***"', log)
        self.assertNotRegex(log, r'"auth_key":"[0-9a-f]{32}"')
        self.assertNotIn(TOKEN, log)

    def test_outside_connections_reach_the_target(self):
        echo = Echo()
        self.addCleanup(echo.close)
        for gzip in (False, True):
            port = self.explicit if not gzip else self.auto
            c = self.client(f"echo{int(gzip)}", port, gzip=gzip, heartbeat=0.3, target=echo.port)
            self.assertEqual(c.reply["code"], 0, c.reply)
            data = os.urandom(3000).hex().encode()  # 6000 bytes: two frames each way
            out = subprocess.run(["socat", "-t", "3", "-",
                                  f"TCP:127.0.0.1:{c.port},shut-none"],
                                 input=data, capture_output=True, timeout=30)
            self.assertEqual(out.stdout, data, out.stderr)
            self.assertEqual(c.count("notices"), 1)
            c.close()
            wait_for(lambda: not connects(c.port), 10, "the freed public port")

    def test_work_connections_go_to_the_oldest_waiting_outside_connection(self):
        c = self.client("fifo", self.explicit, heartbeat=0.3)
        self.assertEqual(c.reply["code"], 0, c.reply)
        first = socket.create_connection(("127.0.0.1", c.port), timeout=10)
        wait_for(lambda: c.count("notices") == 1, 10, "the first notice")
        second = socket.create_connection(("127.0.0.1", c.port), timeout=10)
        wait_for(lambda: c.count("notices") == 2, 10, "the second notice")
        w1 = c.work_conn()
        w1.sendall(frame(b"to the first", False))
        self.assertEqual(first.recv(100), b"to the first")
        first.sendall(b"back")
        self.assertEqual(read_frame(w1, False), b"back")
        w2 = c.work_conn()
        w2.sendall(frame(b"to the second", False))
        self.assertEqual(second.recv(100), b"to the second")
        # Either end closing closes the other.
        first.close()
        self.assertTrue(closed_by_peer(w1))
        w2.close()
        self.assertTrue(closed_by_peer(second))
        for s in (w1, second):
            s.close()

        # Without a work connection the outside connection is closed after the wait.
        lonely = socket.create_connection(("127.0.0.1", c.port), timeout=10)
        wait_for(lambda: c.count("notices") == 3, 10, "the third notice")
        started = time.monotonic()
        self.assertTrue(closed_by_peer(lonely))
        self.assertLess(time.monotonic() - started, 8)
        lonely.close()
        c.close()
        wait_for(lambda: not connects(self.explicit), 10, "the freed public port")

    def test_dead_work_connections_are_never_paired(self):
        echo = Echo()
        self.addCleanup(echo.close)
        c = self.client("dead", 0, heartbeat=0.3, target=echo.port)
        self.assertEqual(c.reply["code"], 0, c.reply)
        # A burst of work connections whose visitors gave up: they end while they wait.
        for _ in range(20):
            c.work_conn().close()
        time.sleep(0.5)
        for i in range(10):
            v = socket.create_connection(("127.0.0.1", c.port), timeout=10)
            v.sendall(b"visitor %d" % i)
            self.assertEqual(v.recv(100), b"visitor %d" % i)
            v.close()
        c.close()
        wait_for(lambda: not connects(c.port), 10, "the freed public port")

    def test_a_silent_client_loses_its_mapping(self):
        c = self.client("silent", self.explicit)
        self.assertEqual(c.reply["code"], 0, c.reply)
        self.assertTrue(connects(self.explicit))
        self.assertTrue(closed_by_peer(c.sock, timeout=15))
        wait_for(lambda: not connects(self.explicit), 10, "the freed public port")
        self.assertIn(f"client heartbeat timeout(port:{self.explicit})", self.home.service_log())

    def test_a_silent_connection_is_let_go(self):
        s = socket.create_connection(("127.0.0.1", self.ctl), timeout=10)
        self.assertTrue(closed_by_peer(s, timeout=15))
        s.close()
        over = socket.create_connection(("127.0.0.1", self.ctl), timeout=10)
        try:
            over.sendall(b"x" * (65 * 1024))
        except OSError:
            pass
        self.assertTrue(closed_by_peer(over))
        over.close()
        self.assertIsNone(self.home.proc.poll())



class LoginFloodTest(unittest.TestCase):
    """Refused logins and broken first lines in bulk on the control port, at the log level
    of a new installation: a few records per address and window, the rest folded into a
    count that a later record gives."""
    WINDOW = 3.0

    @classmethod
    def setUpClass(cls):
        cls.home = ProgramDir()
        try:
            cls.ctl = free_port()
            cls.home.write_json(os.path.join("conf", "qvhub.cfg"), {
                "admin": {"webPort": free_port(), "webdavSwitch": False},
                "qvs": {"port": cls.ctl, "token": TOKEN, "switch": True},
            })
            config = json.loads(cls.home.read("conf", "service.json"))
            config["relayTimings"] = {"refusalWindow": int(cls.WINDOW * 1000)}
            cls.home.write_json(os.path.join("conf", "service.json"), config)
            cls.home.start()
            wait_for_port(cls.ctl, timeout=60, proc=cls.home.proc)
        except Exception:
            cls.home.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.home.remove()

    def knock(self, source, line):
        s = socket.create_connection(("127.0.0.1", self.ctl), timeout=10,
                                     source_address=(source, 0))
        with s:
            s.sendall(line)
            s.settimeout(10)
            try:
                while s.recv(4096):
                    pass
            except OSError:
                pass

    def flood(self, source, line, count):
        for _ in range(count):
            self.knock(source, line)

    def test_a_flood_writes_a_bounded_log(self):
        bad_key = (json.dumps(request(0, "flood", 0, key="0" * 32)) + "\n").encode()
        garbage = b"{not json\n"
        # The start's port probe was a refused connection too: a window of its own.
        time.sleep(self.WINDOW + 0.5)
        before = len(self.home.service_log())
        started = time.monotonic()
        threads = [threading.Thread(target=self.flood, args=("127.0.0.1", bad_key, 600)),
                   threading.Thread(target=self.flood, args=("127.0.0.2", garbage, 600))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        windows = int(elapsed / self.WINDOW) + 2
        log = self.home.service_log()[before:]
        # Three connections of each address per window write their records (four lines
        # for a refused login, two for a broken line), plus one count per window.
        self.assertLessEqual(log.count("authorization failed(flood)"), 3 * windows)
        self.assertLessEqual(log.count("Parse msg from qvc error"), 3 * windows)
        self.assertGreaterEqual(log.count("authorization failed(flood)"), 3)
        self.assertGreaterEqual(log.count("Parse msg from qvc error"), 3)
        self.assertLess(len(log), 200 * (3 * 4 + 3 * 2 + 1) * windows)
        # A knock in a later window gives the count of those left out.
        time.sleep(self.WINDOW + 0.5)
        self.knock("127.0.0.3", bad_key)
        wait_for(lambda: "refused connections from" in self.home.service_log()[before:]
                 and self.home.service_log().count("authorization failed(flood)")
                 > log.count("authorization failed(flood)"), 10, "the count of the last window")
        log = self.home.service_log()[before:]
        folded = sum(int(n) for n in re.findall(r"(\d+) refused connections from \d+ addresses "
                                                  r"were not logged", log))
        written = log.count("authorization failed(flood)") + log.count("Parse msg from qvc error")
        self.assertEqual(folded + written, 1201)
        self.assertIsNone(self.home.proc.poll())


if __name__ == "__main__":
    unittest.main()

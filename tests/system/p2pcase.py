"""What the P2P tests share: one service start per class with the relay selection stored
in the settings file, the administrator's calls, a slot's view, and scripted rendezvous
peers (a server that answers each token as the test says, and a device that registers),
the mapping frames of a data channel with a scripted peer, and small loopback targets."""

import json
import os
import re
import select
import socket
import struct
import threading
import time

from browser import ServiceClass, account
from qvfixture import free_port

ADMIN = "Adm1n-pass"
BOB = "B0b-pass"
API = "/api/qv/v1"

# Service log records of the slots, their links and data channels, the rendezvous server,
# and the requests to the P2P routes (when each was answered).
P2P_RECORD = re.compile(r"\[(slots|link|port_dial|data_channel|rendezvous_server):|/p2p|-p2p")


class P2PClass(ServiceClass):
    accounts = [account("admin", ADMIN, localFilePath="/"), account("bob", BOB)]
    timings = {}           # "p2pTimings" of conf/service.json
    relay_port = None      # the selected relay's P2P port; None: no relay selected

    @classmethod
    def fakes(cls):
        """The loopback fakes the service needs from its start (they may set relay_port);
        closed when the class ends, or when the service does not start."""
        return []

    @classmethod
    def setUpClass(cls):
        cls.made_fakes = cls.fakes()
        try:
            super().setUpClass()
        except Exception:
            cls.close_fakes()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.close_fakes()

    @classmethod
    def close_fakes(cls):
        made, cls.made_fakes = getattr(cls, "made_fakes", []), []
        for fake in made:
            fake.close()

    @classmethod
    def prepare(cls):
        config = json.loads(cls.home.read("conf", "service.json"))
        if cls.timings:
            config["p2pTimings"] = cls.timings
        cls.home.write_json(os.path.join("conf", "service.json"), config)
        if cls.relay_port is not None:
            cfg = json.loads(cls.home.read("conf", "qvhub.cfg"))
            cfg["target"] = {"name": "relay", "ip": "127.0.0.1", "p2pServerPort": cls.relay_port}
            cls.home.write_json(os.path.join("conf", "qvhub.cfg"), cfg)

    def setUp(self):
        self.admin = self.signed_in("admin", ADMIN)

    def call(self, route, **form):
        status, _, body = self.admin.post(API + route, **form)
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        return answer["errCode"], answer["errMsg"]

    def slot(self, slot):
        """The slot's view: its record (result, ports) and its link."""
        return self.admin.json(f"{API}/get-p2pList?id={slot}")

    def result(self, slot):
        return self.slot(slot)["p2pClient"]["result"]

    def story(self, slot, lines=80):
        """What a failed wait shows: the slot's result and the service log's P2P records."""
        try:
            result = repr(self.result(slot))
        except Exception as e:  # the service itself may be what failed
            result = f"unknown ({e!r})"
        records = [r for r in self.home.service_log().splitlines() if P2P_RECORD.search(r)]
        story = f"slot {slot} result {result}; the service's P2P records:\n" + "\n".join(records[-lines:])
        ended = self.home.proc.poll() if self.home.proc else None
        if ended is not None:  # a crash: its report is in the service's output
            story += f"\nthe service ended ({ended}); its output ends:\n" + self.home.output()[-4000:]
        return story

    def wait_result(self, slot, want, timeout=60.0):
        """Polls the slot's result until one of `want` shows; the result seen."""
        want = (want,) if isinstance(want, str) else tuple(want)
        deadline = time.monotonic() + timeout
        seen = None
        while time.monotonic() < deadline:
            seen = self.result(slot)
            if seen in want:
                return seen
            time.sleep(0.1)
        raise AssertionError(f"slot {slot}: {want} not reached within {timeout}s (last {seen!r})\n"
                             + self.story(slot))

    def stop_slot(self, slot):
        self.assertEqual(self.call("/stop-p2pClient", id=str(slot)), (0, "success"))


def read_object(conn, timeout=10.0):
    """One JSON object from a connection; None when it closes first."""
    conn.settimeout(timeout)
    data = b""
    while True:
        try:
            return json.loads(data.decode()), data
        except ValueError:
            pass
        chunk = conn.recv(4096)
        if not chunk:
            return None, data
        data += chunk


class Device:
    """A scripted device that registers with a rendezvous server."""

    def __init__(self, case, port, **registration):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        case.addCleanup(self.sock.close)
        self.address = "%s:%d" % self.sock.getsockname()
        if registration:
            self.sock.sendall(json.dumps(registration).encode())

    def answer(self, timeout=10.0):
        """The server's answer as (object, raw bytes)."""
        return read_object(self.sock, timeout)


class ScriptedRendezvous:
    """A rendezvous server whose answer each test scripts per token: script(conn, reg)
    runs on a thread of its own after the registration was read."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.scripts = {}
        self.registrations = []  # (token, object, raw bytes, connection)
        self.errors = []  # what kept the fake from taking a connection, for the story of a failure
        self.lock = threading.Lock()
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            conn = None
            try:
                conn, _ = self.listener.accept()
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()
            except (OSError, RuntimeError) as e:  # RuntimeError: no thread could be started
                if self.closed:
                    return
                # Out of descriptors or threads on a busy machine: say so and go on.
                if conn is not None:
                    conn.close()
                with self.lock:
                    self.errors.append(repr(e))
                time.sleep(0.1)

    def _serve(self, conn):
        reg, raw = read_object(conn, 30)
        if reg is None:
            conn.close()
            return
        with self.lock:
            self.registrations.append((reg.get("token"), reg, raw, conn))
            script = self.scripts.get(reg.get("token"))
        if script:
            try:
                script(conn, reg)
            except OSError:
                pass

    def count(self, token):
        with self.lock:
            return sum(1 for r in self.registrations if r[0] == token)

    def last(self, token):
        with self.lock:
            found = [r for r in self.registrations if r[0] == token]
        return found[-1] if found else None

    def close(self):
        self.closed = True
        self.listener.close()
        with self.lock:
            for r in self.registrations:
                r[3].close()


def answer(address, br_flag="on", br_server="on"):
    return json.dumps({"address": address, "brFlag": br_flag, "brServer": br_server,
                       "natType": ""}).encode()


def closed_port():
    """A loopback port nothing listens on (connects are refused)."""
    return free_port()


class PlainEcho:
    """A public-address echo on loopback (plain HTTP) that answers one fixed text."""

    def __init__(self, text):
        import http.server

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = text.encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# The mapping frames of a data channel: 32-bit length, then kind byte (0x20: UDP), id.
def mapping_frame(kind, ident, data=b"", target=None, udp=False):
    payload = bytes([kind | (0x20 if udp else 0)]) + struct.pack(">H", ident)
    if kind == 6:
        ip, port = target
        payload += socket.inet_aton(ip) + struct.pack(">H", port)
    if kind in (4, 7):
        payload += b"\0\0"
    return struct.pack(">I", len(payload + data)) + payload + data


def read_frame(conn, timeout=10.0):
    """One frame as (kind, udp, id, rest after the id); None when the channel closes."""
    conn.settimeout(timeout)
    head = b""
    while len(head) < 4:
        chunk = conn.recv(4 - len(head))
        if not chunk:
            return None
        head += chunk
    (n,) = struct.unpack(">I", head)
    payload = b""
    while len(payload) < n:
        chunk = conn.recv(n - len(payload))
        if not chunk:
            return None
        payload += chunk
    return payload[0] & 0x1F, bool(payload[0] & 0x20), struct.unpack(">H", payload[1:3])[0], payload[3:]


class ScriptedPeer:
    """The other end of a slot's direct link: a listener whose address the scripted
    rendezvous answers; `accept()` gives the data channel."""

    def __init__(self, case):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        case.addCleanup(self.listener.close)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.case = case

    def accept(self, timeout=30):
        self.listener.settimeout(timeout)
        conn, _ = self.listener.accept()
        self.case.addCleanup(conn.close)
        return conn


class UdpEcho:
    """A UDP target on loopback that answers every datagram with a prefix and its own port."""

    def __init__(self, prefix=b"echo:"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.prefix = prefix
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, sender = self.sock.recvfrom(65536)
            except OSError:
                return
            self.sock.sendto(self.prefix + data, sender)

    def close(self):
        self.sock.close()


class HttpTarget:
    """A small HTTP server on loopback that answers every GET with a fixed body."""

    def __init__(self, body=b"hello from the target\n"):
        import http.server

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class UnpunchableRendezvous:
    """A pass-through in front of a real rendezvous server that rewrites the address in
    each answer to a port nobody listens on, so the slots give up punching and relay
    through the server; everything after the answer is piped as it is."""

    def __init__(self, server_port):
        self.server_port = server_port
        self.dead = closed_port()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                slot, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(slot,), daemon=True).start()

    def _serve(self, slot):
        try:
            server = socket.create_connection(("127.0.0.1", self.server_port), timeout=10)
        except OSError:
            slot.close()
            return
        self.conns += [slot, server]
        reg, raw = read_object(slot, 30)
        if reg is None:
            slot.close()
            server.close()
            return
        server.sendall(raw)
        # A slot that goes away before its answer takes its registration with it, as it
        # would without this pass-through in between.
        ready = select.select([server, slot], [], [], 120)[0]
        if server not in ready and (not ready or not slot.recv(1, socket.MSG_PEEK)):
            slot.close()
            server.close()
            return
        ans, raw = read_object(server, 120)
        if ans is None:
            slot.close()
            server.close()
            return
        end = raw.index(b"}") + 1
        ans["address"] = "127.0.0.1:%d" % self.dead
        slot.sendall(json.dumps(ans).encode() + raw[end:])
        for a, b in ((slot, server), (server, slot)):
            threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(a, b):
        a.settimeout(None)
        try:
            while True:
                data = a.recv(262144)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()
        for s in self.conns:
            s.close()

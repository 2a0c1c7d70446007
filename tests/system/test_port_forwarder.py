"""The port forwarder of the real binary: entries over the API, traffic from Debian's
programs (curl, python3 -m http.server, iperf3, socat) through them."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from browser import ServiceClass, account
from qvfixture import end_group, free_port, start_group, wait_for, wait_for_port
import test_oper_log  # its page_view; a module import keeps its tests out of this run
from webstart import curl, hold_port

ADMIN = "Adm1n-pass"
BOB = "B0b-pass"
API = "/api/qv/v1"


def udp_ask(port, data, timeout=5.0):
    """One datagram to 127.0.0.1:port and the answer (None after the time-out)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(data, ("127.0.0.1", port))
        try:
            return s.recv(70000)
        except socket.timeout:
            return None


def udp_bound(port):
    """True when a program holds the UDP port (a bind of our own is refused)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
            return False
        except OSError:
            return True


class Program:
    """A helper program on loopback, ended with the test together with the children it
    forked (socat's fork option makes one per client)."""

    def __init__(self, case, *cmd, port=None, udp=False, cwd=None):
        self.proc = start_group(cmd, cwd=cwd, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        case.addCleanup(self.stop)
        if port and not udp:
            wait_for_port(port, timeout=20, proc=self.proc)
        elif port:
            wait_for(lambda: udp_bound(port), 20, f"UDP port {port} bound")

    def stop(self):
        end_group(self.proc)


class PortForwarderTest(ServiceClass):
    settings = {"loAuthLogin": True}
    accounts = [account("admin", ADMIN, localFilePath="/"), account("bob", BOB)]

    @classmethod
    def prepare(cls):
        # The checker's pass every 300 ms, so no test waits 5 s for a status.
        config = json.loads(cls.home.read("conf", "service.json"))
        config["reverseProxyTimings"] = {"checkInterval": 300}
        cls.home.write_json(os.path.join("conf", "service.json"), config)

    def setUp(self):
        self.admin = self.signed_in("admin", ADMIN)

    def call(self, route, **form):
        status, _, body = self.admin.post(API + route, **form)
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        return answer["errCode"], answer["errMsg"]

    def add(self, name, target_port, mapping_port="0", protocol="TCP", target="127.0.0.1"):
        return self.call("/add-reverse-proxy", name=name, targetIP=target,
                         mappingPort=str(mapping_port), targetPort=str(target_port),
                         protocol=protocol)

    def entries(self):
        answer = self.admin.json(API + "/reverse-proxy")
        self.assertEqual(answer["errCode"], 0, answer)
        return {e["name"]: e for e in answer["data"]["reverseProxyPort"] or []}

    def mapped(self, name):
        """The port the entry listens on (the system's choice for mapping port 0)."""
        e = self.entries()[name]
        return e["realPort"] or e["mappingPort"]

    def status_becomes(self, name, status):
        wait_for(lambda: self.entries()[name]["status"] == status, 10, f"{name}: {status}")

    def test_tcp_entry_carries_curl_and_iperf3(self):
        root = tempfile.mkdtemp(prefix="qvhub-fwd-")
        self.addCleanup(shutil.rmtree, root, True)
        with open(os.path.join(root, "page.txt"), "wb") as f:
            f.write(b"forwarded " * 50000)
        web = free_port()
        Program(self, sys.executable, "-m", "http.server", "-b", "127.0.0.1", str(web),
                port=web, cwd=root)
        self.assertEqual(self.add("web", web), (0, "success"))
        status, body = curl(f"http://127.0.0.1:{self.mapped('web')}/page.txt")
        self.assertEqual((status, len(body)), (200, 500000))
        self.status_becomes("web", "运行中")

        perf = free_port()
        Program(self, "iperf3", "-s", "-B", "127.0.0.1", "-p", str(perf), port=perf)
        self.assertEqual(self.add("perf", perf), (0, "success"))
        for _ in range(3):
            out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(self.mapped("perf")),
                                  "-t", "1", "-P", "2", "-J"], capture_output=True, text=True,
                                 timeout=60)
            # The status checker tests the target by connecting to it, and the iperf3 server
            # takes that for a test of its own: while it winds that one down it may drop
            # the next control connection.
            if "control socket has closed unexpectedly" not in out.stdout:
                break
            time.sleep(1)
        self.assertEqual(out.returncode, 0, out.stdout[-2000:] + out.stderr)
        self.assertNotIn("error", json.loads(out.stdout), out.stdout[-2000:])
        received = json.loads(out.stdout)["end"]["sum_received"]["bytes"]
        self.assertGreater(received, 1_000_000)

    def test_half_closing_client_still_gets_the_answer(self):
        # The target answers only after the client's end of stream.
        target = socket.socket()
        target.bind(("127.0.0.1", 0))
        target.listen(1)
        self.addCleanup(target.close)
        self.assertEqual(self.add("half", target.getsockname()[1]), (0, "success"))
        client = subprocess.Popen(
            ["socat", "-t5", "-", f"TCP:127.0.0.1:{self.mapped('half')},shut-down"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        client.stdin.write(b"question\n")
        client.stdin.close()
        self.addCleanup(client.stdout.close)
        target.settimeout(20)
        while True:  # the checker's probes connect too, and send nothing
            conn, _ = target.accept()
            got = b""
            while chunk := conn.recv(4096):
                got += chunk
            if got:
                break
            conn.close()
        with conn:
            self.assertEqual(got, b"question\n")
            conn.sendall(b"answer after your end\n")
        self.assertEqual(client.stdout.read(), b"answer after your end\n")
        self.assertEqual(client.wait(20), 0)

    def test_udp_entries_echo_each_towards_its_own_target(self):
        targets = {}
        for tag in ("A", "B"):
            port = free_port(socket.SOCK_DGRAM)
            Program(self, "socat", f"UDP4-LISTEN:{port},fork,reuseaddr",
                    f"SYSTEM:sed -u s/^/{tag}/", port=port, udp=True)
            targets[tag] = port
        self.assertEqual(self.add("udpA", targets["A"], protocol="UDP"), (0, "success"))
        self.assertEqual(self.add("udpB", targets["B"], protocol="UDP"), (0, "success"))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:  # one client address
            s.settimeout(5)
            for tag in ("A", "B", "A"):
                s.sendto(b"hello\n", ("127.0.0.1", self.mapped("udp" + tag)))
                self.assertEqual(s.recv(100), tag.encode() + b"hello\n")
        echo = free_port(socket.SOCK_DGRAM)
        Program(self, "socat", "-b", "65536", f"UDP4-LISTEN:{echo},fork,reuseaddr", "EXEC:cat",
                port=echo, udp=True)
        self.assertEqual(self.add("udpEcho", echo, protocol="UDP"), (0, "success"))
        big = os.urandom(9000)
        self.assertEqual(udp_ask(self.mapped("udpEcho"), big), big)

    def test_statuses_by_the_checker(self):
        up = socket.socket()
        up.bind(("127.0.0.1", 0))
        up.listen(8)
        self.addCleanup(up.close)
        down = free_port()
        held_port = free_port()
        held = hold_port(held_port, "0.0.0.0")
        self.addCleanup(held.close)
        self.assertEqual(self.add("up", up.getsockname()[1]), (0, "success"))
        self.assertEqual(self.add("down", down), (0, "success"))
        # A port another program holds: stored, switched on, never "运行中".
        self.assertEqual(self.add("held", up.getsockname()[1], mapping_port=held_port),
                         (1, "自动启动失败，映射端口被占用"))
        self.assertTrue(self.entries()["held"]["switch"])
        self.status_becomes("up", "运行中")
        self.status_becomes("down", "内网端口服务未开启")
        self.status_becomes("held", "映射端口未使用")
        time.sleep(1)
        self.assertEqual(self.entries()["held"]["status"], "映射端口未使用")
        log = test_oper_log.page_view(self.admin.get("/log")[2])["rows"]
        self.assertIn(("WARN", "admin", "add proxy mapping(held) failed(自动启动失败，映射端口被占用)"),
                      [(r[0], r[2], r[3]) for r in log])

    def test_answers_and_user_log(self):
        port = free_port()
        cases = [
            (dict(name="t1", targetIP="127.0.0.1", mappingPort="0", targetPort="9",
                  protocol="TCP"), (0, "success")),
            (dict(name="t1", targetIP="127.0.0.1", mappingPort="0", targetPort="9",
                  protocol="TCP"), (1, "已存在:t1")),
            (dict(name="", targetIP="x", mappingPort="1", targetPort="1", protocol="TCP"),
             (1, "name is null")),
            (dict(name="n", targetIP="", mappingPort="1", targetPort="1", protocol="TCP"),
             (1, "targetIP is null")),
            (dict(name="n", targetIP="x", mappingPort="", targetPort="1", protocol="TCP"),
             (1, "strMappingPort is null")),
            (dict(name="n", targetIP="x", mappingPort="1", targetPort="", protocol="TCP"),
             (1, "strTargetPort is null")),
            (dict(name="n", targetIP="x", mappingPort="1", targetPort="70000", protocol="TCP"),
             (1, "invalid(70000)")),
            (dict(name="n", targetIP="x", mappingPort="1", targetPort="8o", protocol="TCP"),
             (1, "illegal symbol(8o)")),
            (dict(name="n", targetIP="x", mappingPort="00", targetPort="1", protocol="TCP"),
             (1, "invalid(00)")),
            (dict(name="n", targetIP="x", mappingPort="1", targetPort="1", protocol=""),
             (1, "protocol is null")),
        ]
        for form, want in cases:
            self.assertEqual(self.call("/add-reverse-proxy", **form), want, form)
        self.assertNotIn("n", self.entries())
        update = dict(name="t1", targetIP="127.0.0.1", mappingPort=str(port), targetPort="10",
                      protocol="UDP")
        self.assertEqual(self.call("/update-reverse-proxy", **update), (1, "请停止后更新"))
        self.assertEqual(self.call("/start-reverse-proxy", name="t1"), (1, "映射端口被占用"))
        self.assertEqual(self.call("/start-reverse-proxy", name=""), (1, "name is null"))
        self.assertEqual(self.call("/stop-reverse-proxy", name=""), (1, "name is null"))
        self.assertEqual(self.call("/stop-reverse-proxy", name="t1"), (0, "success"))
        self.assertEqual(self.call("/stop-reverse-proxy", name="t1"), (0, "success"))
        self.assertEqual(self.call("/start-reverse-proxy", name="zz"), (1, "未找到:zz"))
        # The view sends the entry's old name along: a rename.
        self.assertEqual(self.call("/update-reverse-proxy", originalName="t1",
                                   **dict(update, name="t2")), (0, "success"))
        e = self.entries()["t2"]
        self.assertEqual((e["mappingPort"], e["targetPort"], e["protocol"], e["status"]),
                         (port, 10, "UDP", "已停止"))
        self.assertEqual(self.call("/delete-reverse-proxy", name=""), (1, "未找到:"))
        self.assertEqual(self.call("/delete-reverse-proxy", name="t2"), (0, "success"))
        self.assertNotIn("t2", self.entries())

        rows = [(r[0], r[2], r[3]) for r in test_oper_log.page_view(self.admin.get("/log")[2])["rows"]]
        for row in [("INFO", "admin", "add proxy mapping(t1) success"),
                    ("WARN", "admin", "add proxy mapping(t1) failed(已存在:t1)"),
                    ("WARN", "admin", "update proxy mapping(t1) failed(请停止后更新)"),
                    ("INFO", "admin", "update proxy mapping(t2) success"),
                    ("WARN", "admin", "delete proxy mapping() failed(未找到:)"),
                    ("INFO", "admin", "delete proxy mapping(t2) success")]:
            self.assertIn(row, rows)
        self.assertFalse(any("mapping(n)" in r[2] for r in rows))  # refusals are not logged

    def test_callers_that_may_not(self):
        bob = self.signed_in("bob", BOB)
        nobody = self.browser()
        for route in ("/reverse-proxy", "/add-reverse-proxy", "/update-reverse-proxy",
                      "/start-reverse-proxy", "/stop-reverse-proxy", "/delete-reverse-proxy"):
            method = "GET" if route == "/reverse-proxy" else "POST"
            for who, want in ((bob, {"errCode": 1, "errMsg": "没有管理员权限"}),
                              (nobody, {"errCode": 1000, "errMsg": "未登录"})):
                status, _, body = who.request(API + route, "-X", method, "-d", "name=x")
                self.assertEqual((status, json.loads(body)), (200, want), route)

    def test_no_loopback_sign_in_through_an_entry(self):
        self.assertEqual(self.add("self", self.port), (0, "success"))
        route = API + "/reverse-proxy"
        status, body = curl(f"http://127.0.0.1:{self.port}{route}", source="127.0.0.1")
        self.assertEqual(json.loads(body)["errCode"], 0)  # this machine: signed in
        status, body = curl(f"http://127.0.0.1:{self.mapped('self')}{route}", source="127.0.0.1")
        self.assertEqual((status, json.loads(body)), (200, {"errCode": 1000, "errMsg": "未登录"}))

    def test_zz_restart_keeps_stopped_entries_stopped(self):
        self.assertEqual(self.add("keepOn", 9), (0, "success"))
        self.assertEqual(self.add("keepOff", 9, protocol="UDP"), (0, "success"))
        self.assertEqual(self.call("/stop-reverse-proxy", name="keepOff"), (0, "success"))
        fixed = free_port()
        self.assertEqual(self.add("fixed", 9, mapping_port=fixed), (0, "success"))
        self.home.stop()
        self.home.start()
        wait_for_port(self.port, timeout=60, proc=self.home.proc)
        self.admin = self.signed_in("admin", ADMIN)
        wait_for_port(fixed, timeout=30, proc=self.home.proc)
        e = self.entries()
        self.assertEqual((e["keepOff"]["switch"], e["keepOff"]["status"]), (False, "已停止"))
        self.assertTrue(e["keepOn"]["switch"])
        self.assertTrue(e["fixed"]["switch"])


if __name__ == "__main__":
    unittest.main()

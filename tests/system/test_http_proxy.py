"""The HTTP(S) forward proxy of the real binary: curl through it (plain and CONNECT to an
openssl s_server), its replies as raw bytes, loops and unreachable targets, and its
settings API. Targets live in the test's own network namespace (the destination rule
refuses loopback)."""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from proxycase import DEPLOYED_PASSWORD, PAGE, ProxyClass, closed_within, hold_port, listening, recv_all, recv_exact
from qvfixture import free_port, wait_for, wait_for_port
from webstart import curl

USER, PASSWORD = "webuser", "w3b:pass"
CHALLENGE = (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
             b"Proxy-Authenticate: Basic realm=\"\"\r\n\r\nUnauthorized")
REFUSAL = b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\nUnauthorized"
ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class HttpProxyTest(ProxyClass):
    timings = {"handshake": 1000}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.proxy_port = free_port()
        cls.echo_port = None

    def run_proxy(self, user=USER, password=PASSWORD):
        self.assertEqual(self.call("/update-proxy", ip="127.0.0.1", port=str(self.proxy_port),
                                   username=user, password=password), (0, "success"))

    def setUp(self):
        super().setUp()
        self.run_proxy()

    def echo_target(self):
        net = self.need_net()
        if type(self).echo_port is None:
            type(self).echo_port = free_port()
            net.target("echo", self.echo_port)
        return net.peer, self.echo_port

    def raw(self, head, auth=True):
        """A connection to the proxy that sent `head` (and the credentials when asked)."""
        s = socket.create_connection(("127.0.0.1", self.proxy_port), timeout=10)
        self.addCleanup(s.close)
        if auth:
            first, _, rest = head.partition(b"\r\n")
            head = first + b"\r\nProxy-Authorization: " + basic(USER, PASSWORD).encode() + b"\r\n" + rest
        s.sendall(head)
        return s

    def proxy_url(self, user=USER, password=PASSWORD):
        from urllib.parse import quote
        return f"http://{quote(user, safe='')}:{quote(password, safe='')}@127.0.0.1:{self.proxy_port}"

    def test_curl_fetches_a_page(self):
        host, port = self.web_target()
        status, body = curl(f"http://{host}:{port}/page.txt", "-x", self.proxy_url())
        self.assertEqual((status, body), (200, PAGE))
        status, _ = curl(f"http://{host}:{port}/page.txt", "-x", self.proxy_url(password="bad"))
        self.assertEqual(status, 407)

    def test_curl_tunnels_to_a_tls_target(self):
        net = self.need_net()
        folder = tempfile.mkdtemp(prefix="qvhub-tls-")
        self.addCleanup(shutil.rmtree, folder, True)
        key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "1", "-subj", "/CN=tls.test"], check=True,
                       capture_output=True, timeout=60)
        port = free_port()
        net.start("openssl", "s_server", "-accept", f"{net.peer}:{port}", "-cert", cert, "-key",
                  key, "-www", "-quiet")
        wait_for_port(port, host=net.peer, timeout=20)
        status, body = curl(f"https://{net.peer}:{port}/", "-p", "-x", self.proxy_url())
        self.assertEqual(status, 200, body)
        self.assertIn("Cipher", body)

    def test_bytes_behind_the_connect_head_arrive(self):
        host, port = self.echo_target()
        s = self.raw(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: x\r\n\r\nearly bytes".encode())
        want = ESTABLISHED + b"early bytes"
        self.assertEqual(recv_exact(s, len(want)), want)
        s.sendall(b" and later")
        self.assertEqual(recv_exact(s, 10), b" and later")

    def test_origin_form_with_host_ends_with_the_answer(self):
        host, port = self.web_target()
        s = self.raw(f"GET /page.txt HTTP/1.1\r\nHost: {host}:{port}\r\n"
                     "Connection: keep-alive\r\n\r\n".encode())
        answer = recv_all(s)  # the connection ends with the answer
        self.assertTrue(answer.startswith(b"HTTP/1.0 200") or answer.startswith(b"HTTP/1.1 200"),
                        answer[:100])
        self.assertTrue(answer.endswith(PAGE.encode()))

    def test_credential_replies(self):
        host, port = self.echo_target()
        head = f"CONNECT {host}:{port} HTTP/1.1\r\n\r\n".encode()
        self.assertEqual(recv_all(self.raw(head, auth=False)), CHALLENGE)
        wrong = f"CONNECT {host}:{port} HTTP/1.1\r\nProxy-Authorization: {basic(USER, 'x')}\r\n\r\n"
        self.assertEqual(recv_all(self.raw(wrong.encode(), auth=False)), REFUSAL)
        alone = f"CONNECT {host}:{port} HTTP/1.1\r\nProxy-Authorization: Basic\r\n\r\n"
        self.assertEqual(recv_all(self.raw(alone.encode(), auth=False)), b"")
        # The origin's own header goes on untouched; the proxy's is not sent on.
        web_host, web_port = self.web_target()
        s = self.raw(f"GET http://{web_host}:{web_port}/headers HTTP/1.1\r\n"
                     "Authorization: Bearer origin\r\nProxy-Connection: keep-alive\r\n\r\n".encode())
        got = recv_all(s).partition(b"\r\n\r\n")[2].decode()
        self.assertTrue(got.startswith("GET /headers HTTP/1.1\r\n"), got)
        self.assertIn(f"Host: {web_host}:{web_port}", got)
        self.assertIn("Authorization: Bearer origin", got)
        self.assertIn("Connection: close", got)
        self.assertNotIn("Proxy-", got)

    def echoed_head(self, head):
        """What an origin that sends back its bytes got for a plain request through the proxy."""
        host, port = self.echo_target()
        s = socket.create_connection(("127.0.0.1", self.proxy_port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(head.replace(b"ORIGIN", f"{host}:{port}".encode()))
        got = b""
        s.settimeout(10)
        while b"\r\n\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return got.decode(), f"{host}:{port}"

    def test_no_credentials_reach_the_origin(self):
        for header in ("Proxy-Authorization", "Authorization", "authorization"):
            with self.subTest(header=header):
                got, origin = self.echoed_head(
                    f"GET http://ORIGIN/m.txt?a=1 HTTP/1.1\r\nHost: ORIGIN\r\n"
                    f"{header}: {basic(USER, PASSWORD)}\r\nConnection: keep-alive, X-Hop\r\n"
                    "X-Hop: 1\r\nKeep-Alive: 300\r\nTE: trailers\r\nAccept: */*\r\n\r\n".encode())
                self.assertEqual(got, f"GET /m.txt?a=1 HTTP/1.1\r\nHost: {origin}\r\n"
                                      "Accept: */*\r\nConnection: close\r\n\r\n")
                secret = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
                self.assertNotIn(secret, got)
        # The login in Proxy-Authorization: the origin's own Authorization goes on.
        got, origin = self.echoed_head(
            f"GET http://ORIGIN/ HTTP/1.1\r\nAuthorization: Bearer origin-token\r\n"
            f"Proxy-Authorization: {basic(USER, PASSWORD)}\r\n\r\n".encode())
        self.assertEqual(got, f"GET / HTTP/1.1\r\nHost: {origin}\r\n"
                              "Authorization: Bearer origin-token\r\nConnection: close\r\n\r\n")

    def test_curl_fetches_from_a_simple_server(self):
        # python3 -m http.server knows only origin-form targets.
        net = self.need_net()
        port = free_port()
        net.start(sys.executable, "-m", "http.server", "--bind", net.peer, "--directory", self.www,
                  str(port))
        wait_for_port(port, host=net.peer, timeout=20)
        url = f"http://{net.peer}:{port}/page.txt?x=1"
        self.assertEqual(curl(url, "-x", self.proxy_url()), (200, PAGE))
        # Credentials in the header an origin reads, as some clients send them.
        self.assertEqual(curl(url, "-x", f"http://127.0.0.1:{self.proxy_port}", "-H",
                              f"Authorization: {basic(USER, PASSWORD)}"), (200, PAGE))
        self.assertEqual(curl(url, "-x", f"http://127.0.0.1:{self.proxy_port}")[0], 407)

    def test_loops_and_refused_destinations_close(self):
        net = self.need_net()
        for target in (f"127.0.0.1:{self.proxy_port}", "127.0.0.1:80", "[::1]:80",
                       "169.254.1.1:80", "0.0.0.0:80", f"{net.peer}:0"):
            s = self.raw(f"CONNECT {target} HTTP/1.1\r\n\r\n".encode())
            self.assertEqual(recv_all(s), b"", target)
        # Listening on every address: the test network's address of this machine on the
        # proxy's own port is the proxy itself. Left to go, it would wait on its own head.
        self.assertEqual(self.call("/update-proxy", ip="0.0.0.0", port=str(self.proxy_port),
                                   username=USER, password=PASSWORD), (0, "success"))
        start = time.monotonic()
        s = self.raw(f"CONNECT {net.host}:{self.proxy_port} HTTP/1.1\r\n\r\n".encode())
        self.assertEqual(recv_all(s), b"")
        self.assertLess(time.monotonic() - start, 2.0)
        wait_for(lambda: "dead loop detected" in self.home.service_log(), 10, "the loop's log line")

    def test_unfinished_head_is_closed_after_its_limit(self):
        # "handshake" is 1 s here, for the whole head.
        s = self.raw(b"CONNECT 10.0.0.1:80 HTTP/1.1\r\n", auth=False)
        self.assertTrue(closed_within(s, 4))

    def test_unreachable_target_closes_within_the_dial_limit(self):
        net = self.need_net()
        start = time.monotonic()
        s = self.raw(f"CONNECT {net.dead}:80 HTTP/1.1\r\n\r\n".encode())
        self.assertEqual(recv_all(s, timeout=10), b"")
        self.assertLess(time.monotonic() - start, 3.0)

    def test_stop_leaves_running_pipes_alone(self):
        host, port = self.echo_target()
        s = self.raw(f"CONNECT {host}:{port} HTTP/1.1\r\n\r\n".encode())
        self.assertEqual(recv_exact(s, len(ESTABLISHED)), ESTABLISHED)
        self.assertEqual(self.call("/stop-proxy"), (0, "success"))
        self.assertFalse(listening(self.proxy_port))
        s.sendall(b"still here")
        self.assertEqual(recv_exact(s, 10), b"still here")
        proxy = self.view("/get-proxy")["proxy"]
        self.assertEqual((proxy["switch"], proxy["status"]), (False, "not running"))
        self.assertFalse(json.loads(self.home.read("conf", "qvhub.cfg"))["proxy"]["switch"])
        self.assertEqual(self.call("/start-proxy"), (0, "success"))
        self.assertTrue(listening(self.proxy_port))

    def test_settings_answers_and_user_log(self):
        cases = [
            (dict(username="", password="x"), (1, "username  is null and password not null")),
            (dict(username="x", password=""), (1, "password is null")),
            (dict(username="x", password="y", port="0"), (1, "invalid(0)")),
            (dict(username="x", password="y", port="65536"), (1, "invalid(65536)")),
            (dict(username="x", password="y", port="abc"), (1, "illegal symbol(abc)")),
        ]
        for form, want in cases:
            self.assertEqual(self.call("/update-proxy", **form), want, form)
        self.assertEqual(self.call("/start-proxy"), (0, "already running"))
        # The same settings again: it keeps running.
        self.run_proxy()
        self.assertTrue(listening(self.proxy_port))
        held = free_port()
        holder = hold_port(held)
        self.addCleanup(holder.close)
        self.assertEqual(self.call("/update-proxy", username=USER, password=PASSWORD,
                                   port=str(held)), (1, "port is occupied"))
        self.assertEqual(self.call("/start-proxy"), (1, "port is occupied"))
        self.assertEqual(self.call("/update-proxy", ip="192.0.2.1", username=USER,
                                   password=PASSWORD, port=str(self.proxy_port)),
                         (1, "not running"))
        self.assertEqual(self.view("/get-proxy")["proxy"]["status"], "not running")
        self.run_proxy()
        rows = self.user_log()
        for level, text in (
                ("INFO", "update https proxy success"),
                ("WARN", "update https proxy failed, password is null"),
                ("WARN", "update https proxy failed, username  is null and password not null"),
                ("WARN", "update https proxy failed(map[errCode:1 errMsg:invalid(65536)])"),
                ("INFO", "start https proxy success"),
                ("WARN", "start https proxy failed(map[errCode:1 errMsg:port is occupied])"),
                ("WARN", "update https proxy failed(map[errCode:1 errMsg:not running])")):
            self.assertIn((level, "admin", text), rows)

    def test_credentials_change_at_once_and_stay_hidden(self):
        host, port = self.web_target()
        url = f"http://{host}:{port}/page.txt"
        self.run_proxy("first", "one")
        self.assertEqual(curl(url, "-x", self.proxy_url("first", "one")), (200, PAGE))
        view = self.view("/get-proxy")
        self.assertEqual((view["errCode"], view["proxyFlag"], view["isAdmin"]), (0, True, True))
        self.assertEqual((view["proxy"]["username"], view["proxy"]["password"],
                          view["proxy"]["port"], view["proxy"]["status"]),
                         ("first", "***", self.proxy_port, "running"))
        self.assertIn("socks5", view)
        self.assertNotIn('"one"', json.dumps(view))
        self.run_proxy("second", "two")
        self.assertEqual(curl(url, "-x", self.proxy_url("first", "one"))[0], 407)
        self.assertEqual(curl(url, "-x", self.proxy_url("second", "two")), (200, PAGE))
        self.run_proxy("second", "***")
        self.assertEqual(curl(url, "-x", self.proxy_url("second", "two")), (200, PAGE))
        # No credentials at all: open.
        self.run_proxy("", "")
        self.assertEqual(curl(url, "-x", f"http://127.0.0.1:{self.proxy_port}"), (200, PAGE))

    def test_first_password_is_the_deployment_setting(self):
        self.assertEqual(self.first_cfg["proxy"]["password"], DEPLOYED_PASSWORD)
        self.assertEqual(self.first_cfg["socks5"]["password"], DEPLOYED_PASSWORD)

    def test_callers_that_may_not(self):
        self.check_refusals("/get-proxy", ("/update-proxy", "/start-proxy", "/stop-proxy"))
        self.assertTrue(listening(self.proxy_port))

    def test_zz_restart_honours_the_switch(self):
        self.restart()
        wait_for(lambda: listening(self.proxy_port), 20, "proxy port after a restart")
        self.assertEqual(self.view("/get-proxy")["proxy"]["status"], "running")
        self.assertEqual(self.call("/stop-proxy"), (0, "success"))
        self.restart()
        time.sleep(1)
        self.assertFalse(listening(self.proxy_port))
        self.assertEqual(self.view("/get-proxy")["proxy"]["status"], "not running")


if __name__ == "__main__":
    unittest.main()

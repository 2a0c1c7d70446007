import base64
import hashlib
import hmac
import json
import subprocess
import time
import unittest

from webstart import WebStartCase, curl, free_port, hold_port, wait_for

API_SETTINGS = "/api/qv/v1/get-settingInfo"


class WebStartTest(WebStartCase):
    def test_serves_on_its_port_with_the_request_conventions(self):
        port = free_port()
        self.write_cfg(webPort=port, webdavSwitch=False, loAuthLogin=True)
        self.start_on(port)
        base = f"http://127.0.0.1:{port}"

        status, body = curl(base + "/")
        self.assertEqual(status, 200)
        self.assertIn("<title>qvhub管理系统</title>", body)

        self.assertEqual(curl(base + "/qvdav/x", "-X", "PROPFIND"),
                         (400, "webdav qvdav switch is close"))

        # This machine with loopback sign-in on is "nologin", an administrator, whatever
        # a forwarding header says.
        for headers in ([], ["-H", "X-Forwarded-For: 203.0.113.9"]):
            status, body = curl(base + API_SETTINGS, *headers)
            self.assertEqual(status, 200)
            reply = json.loads(body)
            self.assertEqual((reply["errCode"], reply["loginUsername"], reply["isAdmin"]),
                             (0, "nologin", True))

        # Any other peer (127.0.0.2 is not this machine's own address) is not signed in,
        # however it dresses up; a signed cookie of an earlier start does not help.
        stale = "mySession=" + stale_cookie(self.home, "admin")
        for extra in ([], ["-H", "X-Forwarded-For: 127.0.0.1", "-H", "X-Real-IP: 127.0.0.1"],
                      ["-H", "Cookie: " + stale]):
            for method, path in (("GET", API_SETTINGS), ("POST", "/update-web-config"),
                                 ("GET", "/get-sysInfo")):
                status, body = curl(base + path, "-X", method, *extra, source="127.0.0.2")
                self.assertEqual((status, json.loads(body)["errCode"]), (200, 1000),
                                 f"{method} {path} {extra}")
        # A page asks for sign-in with the login page.
        status, body = curl(base + "/setting/", source="127.0.0.2")
        self.assertEqual(status, 200)
        self.assertIn("<html", body.lower())
        self.assertIsNone(self.home.proc.poll())

    def test_later_start_with_the_port_taken_ends_with_code_1(self):
        port = free_port()
        self.write_cfg(webPort=port)
        holder = hold_port(port)
        self.assertIsNotNone(holder)
        self.addCleanup(holder.close)
        self.home.start()
        self.assertEqual(self.home.wait_exit(), 1)
        text = f"web http port({port}) address already in use"
        self.assertIn(text + "\n", self.home.output())
        entry = [e for e in self.user_log() if e["Content"] == text]
        self.assertEqual(len(entry), 1, entry)
        self.assertEqual((entry[0]["Level"], entry[0]["Username"]), (3, "null"))
        self.assertEqual(self.cfg()["admin"]["webPort"], port)

    def test_https_without_its_certificate_files_ends_with_code_1(self):
        port, tls = free_port(), free_port()
        self.write_cfg(webPort=port, httpsWebSwitch=True, httpsWebPort=tls)
        self.home.start()
        self.assertEqual(self.home.wait_exit(), 1)
        self.assertIn(", exiting...", self.home.service_log() + self.home.output())

    def test_https_serves_and_a_listener_that_cannot_listen_ends_with_code_1(self):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-keyout", self.home.file("conf", "key.pem"),
                        "-out", self.home.file("conf", "cert.pem")],
                       check=True, capture_output=True)
        port, tls = free_port(), free_port()
        self.write_cfg(webPort=port, webSwitch=False, httpsWebSwitch=True, httpsWebPort=tls)
        self.start_on(tls)
        status, body = curl(f"https://127.0.0.1:{tls}/")
        self.assertEqual(status, 200)
        self.assertIn("<title>qvhub管理系统</title>", body)
        idle = hold_port(port)  # HTTP is off: nothing listens on its port
        self.assertIsNotNone(idle)
        idle.close()
        self.home.stop()

        # The HTTPS port taken: the listener fails, and the process says so.
        holder = hold_port(tls)
        self.assertIsNotNone(holder)
        self.addCleanup(holder.close)
        self.home.start()
        self.assertEqual(self.home.wait_exit(), 1)
        self.assertTrue(any(e["Content"].startswith(f"web https server listen(:{tls}) failed(")
                            for e in self.user_log()))


def stale_cookie(home, user):
    """A cookie signed with this installation's key, under a key of an earlier start."""
    secret = json.loads(home.read("conf", "service.json"))["sessionSecret"]
    payload = json.dumps({"t": int(time.time()), "v": {"userAbCd1234": user}},
                         separators=(",", ":"))
    b64 = base64.urlsafe_b64encode(payload.encode()).decode().rstrip("=")
    mac = hmac.new(secret.encode(), f"mySession|{b64}".encode(), hashlib.sha256).digest()
    return b64 + "." + base64.urlsafe_b64encode(mac).decode().rstrip("=")


if __name__ == "__main__":
    unittest.main()

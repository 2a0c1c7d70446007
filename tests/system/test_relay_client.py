"""The port-mapping client of one installation (B, the web test host with every module's
handlers) publishing targets on the mapping server of another (A, the real binary)."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from browser import Browser, account
from qvfixture import LOOPBACK_ENDPOINTS, ProgramDir, free_port, wait_for, wait_for_port
from test_relay_mapping import Echo, serve_each
from webhost import WebHost

TOKEN = "relayT0ken9"
SERVER_NAME = "relay-A-long-name"  # 17 bytes; the page shows 11


def curl_json(url, *args, source=None):
    cmd = ["curl", "-s", "--max-time", "20", "-w", "\n%{http_code}"]
    if source:
        cmd += ["--interface", source]
    out = subprocess.run(cmd + list(args) + [url], capture_output=True, text=True, timeout=40)
    body, _, status = out.stdout.rpartition("\n")
    return int(status or 0), body


def socat_echo(port, size=3000):
    data = os.urandom(size).hex().encode()
    out = subprocess.run(["socat", "-t", "3", "-", f"TCP:127.0.0.1:{port},shut-none"],
                         input=data, capture_output=True, timeout=30)
    return out.stdout == data


def port_pair():
    """Two free ports side by side."""
    while True:
        p = free_port()
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", p + 1))
            return p
        except OSError:
            continue


class Installations:
    """A: the real service with its mapping server on; B: the web test host as an
    installation with a mapping client."""

    def __init__(self, b_timings, a_timings=None, b_map=None):
        self.a = ProgramDir()
        self.b = WebHost()
        self.ctl = free_port()
        self.auto = port_pair()
        self.explicit = free_port()
        self.a_web = free_port()
        self.b_web = free_port()
        self.a.write_json(os.path.join("conf", "qvhub.cfg"), {
            "admin": {"webPort": self.a_web, "webdavSwitch": False},
            "log": {"level": "debug"},
            "qvs": {"port": self.ctl, "token": TOKEN, "switch": True},
            "serverConfig": {"firstAutoPort": self.auto,
                             "validPort": f"{self.auto}-{self.auto + 3},{self.explicit}"},
        })
        if a_timings:
            config = json.loads(self.a.read("conf", "service.json"))
            config["relayTimings"] = a_timings
            self.a.write_json(os.path.join("conf", "service.json"), config)
        self.b.write("conf/qvhub.cfg", json.dumps({
            "admin": {"username": "admin", "webPort": self.b_web, "webdavSwitch": False,
                      "loAuthLogin": True},
            "user": [account("admin", "adminpw"), account("bob", "bobpw")],
            "log": {"level": "debug"},
            "map": b_map or [],
        }).encode())
        self.b.write_config(endpoints=LOOPBACK_ENDPOINTS, relayTimings=b_timings)

    def start(self):
        self.start_a()
        self.b.start("--installation", "--port", str(self.b_web))

    def start_a(self):
        self.a.start()
        wait_for_port(self.ctl, timeout=60, proc=self.a.proc)

    def b_log(self):
        text = ""
        for name in sorted(os.listdir(self.b.file("log"))):
            with open(self.b.file("log", name), encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def remove(self):
        self.b.remove()
        self.a.remove()


class ClientCase(unittest.TestCase):
    b_timings = {}
    b_map = []

    @classmethod
    def setUpClass(cls):
        cls.inst = Installations(cls.b_timings, b_map=cls.b_map)
        try:
            cls.inst.start()
        except Exception:
            cls.inst.remove()
            raise
        cls.base = f"http://127.0.0.1:{cls.inst.b_web}"
        cls.admin = Browser(cls.base)
        assert cls.admin.sign_in("admin", "adminpw")["errCode"] == 0

    @classmethod
    def tearDownClass(cls):
        cls.admin.close()
        cls.inst.remove()

    def api(self, method, path, browser=None, **form):
        b = browser or self.admin
        args = ["-X", method]
        for k, v in form.items():
            args += ["--data-urlencode", f"{k}={v}"]
        status, _, body = b.request("/api/qv/v1/" + path, *args)
        return status, body

    def answer(self, method, path, **form):
        status, body = self.api(method, path, **form)
        self.assertEqual(status, 200, body)
        j = json.loads(body)
        return j["errCode"], j["errMsg"]

    def add(self, name, target, mapping_port=0, ip="127.0.0.1"):
        return self.answer("POST", "mapping", name=name, targetIP=ip, targetPort=target,
                           mappingPort=mapping_port, protocol="tcp")

    def listing(self):
        return self.admin.json("/api/qv/v1/mapping-list")

    def rows(self):
        return {r["name"]: r for r in self.listing()["data"]}

    def status(self, name):
        return self.rows()[name]["result"]

    def wait_status(self, name, text, timeout=20):
        wait_for(lambda: self.status(name) == text, timeout, f"{name}: {text!r}")

    def wait_published(self, name, timeout=20):
        """The public port once the entry is published."""
        found = []

        def published():
            m = re.fullmatch(r"success\(mappingport:(\d+)\)", self.status(name))
            if m:
                found.append(int(m.group(1)))
            return bool(m)

        wait_for(published, timeout, f"{name} published")
        return found[-1]

    def select(self, port=None, token=TOKEN, init=True, name=SERVER_NAME):
        status, _, body = self.admin.post(
            "/test/select-server", name=name, ip="127.0.0.1",
            port=self.inst.ctl if port is None else port, token=token, init="1" if init else "0")
        self.assertEqual(status, 200, body)

    def stored(self):
        with open(self.inst.b.file("conf", "qvhub.cfg"), encoding="utf-8") as f:
            return json.load(f)["map"]


class MappingClientTest(ClientCase):
    b_timings = {"heartbeatInterval": 300, "targetProbe": 500, "entryPause": 50}
    # The invalid record in the middle is dropped at start; the others keep their order.
    b_map = [
        {"index": 1, "name": "pre1", "protocol": "tcp", "targetIP": "127.0.0.1",
         "targetPort": 7, "mappingPort": 0, "startStatus": False, "result": ""},
        {"index": 2, "name": "bad", "protocol": "tcp", "targetIP": "127.0.0.1",
         "targetPort": 0, "mappingPort": 0, "startStatus": True, "result": ""},
        {"index": 3, "name": "pre2", "protocol": "tcp", "targetIP": "::1",
         "targetPort": 9, "mappingPort": 0, "startStatus": False, "result": ""},
    ]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.echo = Echo()

    @classmethod
    def tearDownClass(cls):
        cls.echo.close()
        super().tearDownClass()

    def test_1_before_a_selection(self):
        rows = self.rows()
        self.assertEqual(list(rows), ["pre1", "pre2"])
        self.assertEqual([m["name"] for m in self.stored()], ["pre1", "pre2"])
        self.assertEqual(rows["pre1"], {"index": 0, "name": "pre1", "protocol": "tcp",
                                        "targetIP": "127.0.0.1", "targetPort": 7,
                                        "mappingPort": 0, "startStatus": False,
                                        "result": "not connect"})
        j = self.listing()
        self.assertEqual((j["ipAddr"], j["flagChooseServer"], j["errCode"]), ("", False, 0))

        self.assertEqual(self.add("early", self.echo.port), (0, "add early success!"))
        self.assertEqual(self.add("early", self.echo.port), (1, "add early exist!"))
        self.assertEqual(self.add("off1", self.echo.port), (0, "add off1 success!"))
        self.assertEqual(self.answer("POST", "stop-mapping", name="off1", flag="off"),
                         (0, "success"))
        self.assertEqual(self.status("early"), "not connect")
        self.assertEqual(self.answer("POST", "restart-mapping", name="early", flag="off"),
                         (1, "not select server"))

        # Validation, in its order.
        for form, msg in [
            ({"name": "", "targetPort": 80}, "name:  invalid!"),
            ({"targetPort": 0}, "port: 0 invalid!"),
            ({"targetPort": 65536}, "port: 65536 invalid!"),
            ({"mappingPort": -1}, "mappingPort: -1 invalid!"),
            ({"mappingPort": 65536}, "mappingPort: 65536 invalid!"),
            ({"targetIP": "localhost"}, "ip: localhost invalid!"),
        ]:
            values = {"name": "v", "targetIP": "127.0.0.1", "targetPort": 80, "mappingPort": 0}
            values.update(form)
            self.assertEqual(self.answer("POST", "mapping", **values), (1, msg))
        status, body = self.api("POST", "mapping", name="v", targetIP="127.0.0.1",
                                targetPort="abc")
        self.assertEqual((status, json.loads(body)), (400, {"errCode": 1,
                                                            "errMsg": "parse data error"}))
        # A JSON body is bound by its content type.
        status, _, body = self.admin.request(
            "/api/qv/v1/mapping", "-X", "POST", "-H", "Content-Type: application/json",
            "--data", json.dumps({"name": "j1", "targetIP": "10.0.0.9", "targetPort": 22}))
        self.assertEqual(json.loads(body)["errMsg"], "add j1 success!")
        status, _, body = self.admin.request(
            "/api/qv/v1/mapping", "-X", "POST", "-H", "Content-Type: application/json",
            "--data", json.dumps({"name": "j2", "targetPort": "22"}))
        self.assertEqual(status, 400)
        self.assertEqual(self.answer("DELETE", "mapping?name=j1"), (0, "delete name:j1 success!"))
        self.assertNotIn("v", self.rows())

    def test_2_refusals(self):
        nobody = Browser(self.base)
        self.addCleanup(nobody.close)
        bob = Browser(self.base)
        self.addCleanup(bob.close)
        self.assertEqual(bob.sign_in("bob", "bobpw")["errCode"], 0)
        not_admin = {"errCode": 1010, "errMsg": "没有管理员权限"}
        for method, path in [("POST", "mapping"), ("POST", "update-mapping"),
                             ("DELETE", "mapping?name=early"), ("POST", "restart-mapping"),
                             ("POST", "stop-mapping")]:
            with self.subTest(path=path):
                status, body = self.api(method, path, bob, name="early", flag="off")
                self.assertEqual(json.loads(body), not_admin)
                # Without a session even the API paths answer the login page.
                status, body = self.api(method, path, nobody, name="early", flag="off")
                self.assertEqual(status, 200)
                self.assertIn('id="login"', body)
                self.assertFalse(body.lstrip().startswith("{"))
        self.assertEqual(nobody.json("/api/qv/v1/mapping-list"),
                         {"errCode": 1000, "errMsg": "no login"})
        self.assertEqual(nobody.json("/mapping/api"), {"errCode": 1000, "errMsg": "no login"})
        self.assertEqual(bob.json("/api/qv/v1/mapping-list"),
                         {"errCode": 1, "errMsg": "没有管理员权限"})
        status, _, body = bob.request("/mapping/list")
        self.assertNotIn('"errCode"', body[:20])
        self.assertEqual(self.status("early"), "not connect")

    def test_3_selection_and_the_periodic_check(self):
        # A selected server without a mapping service.
        self.select(port=0, init=False)
        self.assertEqual(self.listing()["ipAddr"], "relay-A-lon(选择的服务端不支持该功能)")
        self.assertEqual(self.answer("POST", "restart-mapping", name="early", flag="off"),
                         (0, "server unsupport"))
        # A wrong token: the first login fails and says why.
        self.select(token="wrong", init=False)
        self.assertEqual(self.add("badtoken", self.echo.port), (0, "add badtoken success!"))
        self.wait_status("badtoken", "connect server failed(authorization failed(badtoken))")
        self.select(init=False)
        j = self.listing()
        self.assertEqual(j["ipAddr"], f"relay-A-lon(127.0.0.1:{self.inst.ctl})")
        self.assertEqual(j["token"], TOKEN)
        self.assertTrue(j["flagChooseServer"])
        self.assertEqual(self.status("early"), "not connect")
        # Only switched-on entries showing exactly "not connect" (or the login step's
        # "connect server failed") start.
        status, _, body = self.admin.post("/test/periodic-check")
        self.assertEqual(status, 200, body)
        self.wait_status("early", f"success(mappingport:{self.inst.auto})")
        time.sleep(1)
        self.assertEqual(self.status("off1"),  "not connect")
        self.assertEqual(self.status("pre1"), "not connect")
        self.assertTrue(self.status("badtoken").startswith("connect server failed("))

    def test_4_outside_connections_reach_the_targets(self):
        self.assertEqual(self.add("fixed", self.echo.port, self.inst.explicit),
                         (0, "add fixed success!"))
        self.wait_status("fixed", f"success(mappingport:{self.inst.explicit})")
        self.wait_status("early", f"success(mappingport:{self.inst.auto})")
        for port in (self.inst.explicit, self.inst.auto):
            self.assertTrue(socat_echo(port), port)
        self.assertEqual(self.rows()["early"]["mappingPort"], 0)

        dead = free_port()
        self.assertEqual(self.add("dead", dead)[0], 0)
        self.wait_status("dead", f"failed(port:{dead} is not in use)")

        # The target answers at login, then goes away.
        gone = socket.socket()
        gone.bind(("127.0.0.1", 0))
        gone.listen(8)
        self.assertEqual(self.add("gone", gone.getsockname()[1])[0], 0)
        port = self.wait_published("gone")
        gone.close()
        with socket.create_connection(("127.0.0.1", port), timeout=10):
            self.wait_status("gone", "connect local failed")
        self.assertEqual(self.answer("DELETE", "mapping?name=gone"),
                         (0, "delete name:gone success!"))
        self.assertEqual(self.answer("DELETE", "mapping?name=dead"),
                         (0, "delete name:dead success!"))

    def test_5_relayed_requests_never_sign_in_by_loopback(self):
        self.assertEqual(self.add("web", self.inst.b_web), (0, "add web success!"))
        port = self.wait_published("web")
        status, body = curl_json(f"http://127.0.0.1:{port}/api/qv/v1/mapping-list")
        self.assertEqual(json.loads(body)["errCode"], 1000, body)
        status, body = curl_json(f"{self.base}/api/qv/v1/mapping-list", source="127.0.0.1")
        j = json.loads(body)
        self.assertEqual((j["errCode"], j["loginUsername"]), (0, "nologin"))
        self.assertEqual(self.answer("DELETE", "mapping?name=web"),
                         (0, "delete name:web success!"))

    def test_6_updates(self):
        self.assertEqual(self.answer("POST", "update-mapping", name="ghost", targetIP="1.2.3.4",
                                     targetPort=1, mappingPort=0), (1, "name unexist"))
        self.assertEqual(self.answer("POST", "update-mapping", name="fixed",
                                     targetIP="127.0.0.1", targetPort=0,
                                     mappingPort=self.inst.explicit), (1, "port: 0 invalid!"))
        # Only the protocol: a restart, nothing stored.
        before = self.stored()
        self.assertEqual(self.answer("POST", "update-mapping", name="fixed", protocol="udp",
                                     targetIP="127.0.0.1", targetPort=self.echo.port,
                                     mappingPort=self.inst.explicit), (0, "success"))
        self.assertEqual(self.stored(), before)
        self.wait_status("fixed", f"success(mappingport:{self.inst.explicit})")
        self.assertTrue(socat_echo(self.inst.explicit))
        # A new target: the entry is added again at the end of the stored list.
        echo2 = Echo()
        self.addCleanup(echo2.close)
        names = [m["name"] for m in self.stored()]
        self.assertLess(names.index("early"), len(names) - 1)
        self.assertEqual(self.answer("POST", "update-mapping", name="early",
                                     targetIP="127.0.0.1", targetPort=echo2.port,
                                     mappingPort=0), (0, "success"))
        stored = self.stored()
        self.assertEqual([m["name"] for m in stored],
                         [n for n in names if n != "early"] + ["early"])
        self.assertEqual((stored[-1]["targetPort"], stored[-1]["startStatus"]),
                         (echo2.port, True))
        self.assertEqual(self.rows()["early"]["targetPort"], echo2.port)
        self.assertTrue(socat_echo(self.wait_published("early")))

    def test_7_stop_restart_and_delete(self):
        choose = (1, "name and all choose one setting error")
        self.assertEqual(self.answer("POST", "stop-mapping", name="fixed", flag="on"), choose)
        self.assertEqual(self.answer("POST", "stop-mapping"), choose)
        self.assertEqual(self.answer("POST", "restart-mapping", name="x", flag="on"), choose)
        self.assertEqual(self.answer("POST", "restart-mapping", flag="off"), choose)
        self.assertEqual(self.answer("POST", "stop-mapping", name="ghost", flag="off"),
                         (1, "not found name"))

        self.assertEqual(self.answer("POST", "stop-mapping", flag="on"), (0, "success"))
        rows = self.rows()
        self.assertEqual({r["result"] for r in rows.values()}, {"not connect"})
        self.assertEqual({m["startStatus"] for m in self.stored()}, {False})
        wait_for(lambda: not socat_reachable(self.inst.explicit), 10, "the freed public port")
        self.admin.post("/test/periodic-check")
        time.sleep(1)
        self.assertEqual({r["result"] for r in self.rows().values()}, {"not connect"})

        self.assertEqual(self.answer("POST", "restart-mapping", name="fixed", flag="off"),
                         (0, "success"))
        self.wait_status("fixed", f"success(mappingport:{self.inst.explicit})")
        self.assertTrue([m for m in self.stored() if m["name"] == "fixed"][0]["startStatus"])

        status, body = self.api("DELETE", "mapping")
        self.assertEqual(json.loads(body), {"errCode": 1, "errMsg": "name is null"})
        self.assertEqual(self.answer("DELETE", "mapping?name=ghost"),
                         (1, "name:ghost unexist!"))
        self.assertEqual(self.answer("DELETE", "mapping?name=fixed"),
                         (0, "delete name:fixed success!"))
        self.assertNotIn("fixed", self.rows())
        self.assertNotIn("fixed", [m["name"] for m in self.stored()])
        wait_for(lambda: not socat_reachable(self.inst.explicit), 10, "the freed public port")

    def test_8_no_token_in_the_logs(self):
        log = self.inst.b_log()
        self.assertTrue("connect to server(127.0.0.1" in log)
        self.assertFalse(TOKEN in log)
        self.assertEqual(re.findall(r"[0-9a-f]{32}", log), [])
        self.assertFalse(TOKEN in self.inst.a.service_log())


def socat_reachable(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class ReconnectTest(ClientCase):
    b_timings = {"heartbeatInterval": 200, "heartbeatReplyTimeout": 1500,
                 "reconnectPause": 20, "reconnectPauseCap": 600, "targetProbe": 500,
                 "entryPause": 50}

    def pauses(self):
        return [int(p) for p in re.findall(r"Name\[r1\], next reconnect in (\d+) ms",
                                           self.inst.b_log())]

    def attempts(self):
        return self.inst.b_log().count("Name[r1], reconnect to server(")

    def test_reconnects_with_growing_pauses(self):
        echo = Echo()
        self.addCleanup(echo.close)
        a = self.inst.a
        self.assertEqual(self.add("r1", echo.port, self.inst.explicit)[0], 0)
        self.select()
        published = f"success(mappingport:{self.inst.explicit})"
        self.wait_status("r1", published)

        # A stops answering: the heartbeat time-out closes the control connection.
        a.proc.send_signal(signal.SIGSTOP)
        wait_for(lambda: "Name[r1], heartbeat timeout" in self.inst.b_log(), 10,
                 "the heartbeat time-out")
        a.proc.kill()
        a.proc.wait()
        wait_for(lambda: len(self.pauses()) >= 7, 20, "seven reconnect pauses")
        self.assertEqual(self.pauses()[:7], [40, 80, 160, 320, 640, 640, 640])

        # A back: published again.
        a.stop()
        self.inst.start_a()
        self.wait_status("r1", published, timeout=30)
        self.assertTrue(socat_echo(self.inst.explicit))
        # The old connection's heartbeat task has ended; only the new one beats.
        log = self.inst.b_log
        wait_for(lambda: log().count("start heartbeat(r1)") == log().count("heartbeat(r1) exit") + 1,
                 10, "one heartbeat task")

        # A token the server refuses, on a reconnect: the login step's own text.
        self.select(token="wrong", init=False)
        a.proc.kill()
        a.proc.wait()
        a.stop()
        self.inst.start_a()
        self.wait_status("r1", "failed(authorization failed(r1))", timeout=30)

        # A stop during the back-off ends the attempts.
        self.assertEqual(self.answer("POST", "stop-mapping", name="r1", flag="off"),
                         (0, "success"))
        time.sleep(1)
        count = self.attempts()
        time.sleep(2)
        self.assertEqual(self.attempts(), count)
        self.assertEqual(self.status("r1"), "not connect")



class FakeRelay:
    """A mapping server that misbehaves: "silent" takes the login and never answers;
    "drop" accepts it and closes the connection at once. Records when each login came."""

    def __init__(self, mode, port=0):
        self.mode, self.reply_port = mode, port
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.logins = []  # monotonic times
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=serve_each, args=(self.sock, self._one), daemon=True).start()

    def _one(self, c):
        c.settimeout(10)
        try:
            line = c.makefile("rb").readline()
        except OSError:
            c.close()
            return
        if not line:
            c.close()
            return
        with self.lock:
            self.logins.append(time.monotonic())
            if self.mode == "silent":
                self.held.append(c)
                return
        c.sendall(json.dumps({"type": 3, "code": 0, "msg": "", "port": self.reply_port}).encode()
                  + b"\n")
        c.close()

    def times(self):
        with self.lock:
            return list(self.logins)

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.held:
                c.close()


class FaultyRelayTest(ClientCase):
    """Relays that answer no login or drop every session after it, and a port the relay
    still holds for an earlier session: the client backs off and comes back."""
    b_timings = {"heartbeatInterval": 300, "loginReplyLimit": 500, "reconnectPause": 100,
                 "reconnectPauseCap": 800, "targetProbe": 300, "entryPause": 50}

    def pauses(self, name):
        return [int(p) for p in re.findall(rf"Name\[{name}\], next reconnect in (\d+) ms",
                                           self.inst.b_log())]

    def attempt_seconds(self, name):
        """The log time (whole seconds) of each reconnect attempt."""
        return [time.mktime(time.strptime(t, "%Y/%m/%d %H:%M:%S")) for t in re.findall(
            rf"^(\d{{4}}/\d\d/\d\d \d\d:\d\d:\d\d) .*Name\[{name}\], reconnect to server\(",
            self.inst.b_log(), re.M)]

    def fake(self, mode, port=0):
        relay = FakeRelay(mode, port)
        self.addCleanup(relay.close)
        self.select(port=relay.port)
        return relay

    def stop(self, name):
        self.assertEqual(self.answer("POST", "stop-mapping", name=name, flag="off"),
                         (0, "success"))

    def check_backoff(self, relay, name, gap_floor):
        wait_for(lambda: len(relay.times()) >= 6, 20, f"six logins of {name}")
        self.stop(name)
        times = relay.times()
        gaps = [b - a for a, b in zip(times, times[1:])]
        # Each pause doubles up to the cap: 200, 400, 800, 800 ... ms before the attempts.
        self.assertEqual(self.pauses(name)[:5], [200, 400, 800, 800, 800])
        for gap, pause in zip(gaps, [200, 400, 800, 800, 800]):
            self.assertGreaterEqual(gap, (gap_floor + pause) / 1000 * 0.9, gaps)
        # In the log's own times too: six attempts take more than two seconds.
        seconds = self.attempt_seconds(name)
        self.assertGreaterEqual(len(seconds), 5)
        self.assertGreaterEqual(seconds[4] - seconds[0], 2)

    def test_a_silent_relay_is_let_go_and_tried_again(self):
        relay = self.fake("silent")
        self.assertEqual(self.add("s1", self.inst.b_web), (0, "add s1 success!"))
        self.wait_status("s1", "read server failed", timeout=10)
        self.assertIn("Name[s1], read from server error, i/o timeout", self.inst.b_log())
        # The login limit (500 ms) and then the pause before each new attempt.
        self.check_backoff(relay, "s1", 500)

    def test_a_relay_dropping_each_session_is_not_redialled_at_once(self):
        echo = Echo()
        self.addCleanup(echo.close)
        relay = self.fake("drop", self.inst.explicit)
        self.assertEqual(self.add("d1", echo.port, self.inst.explicit), (0, "add d1 success!"))
        self.check_backoff(relay, "d1", 0)
        count = len(relay.times())
        time.sleep(1.5)
        self.assertEqual(len(relay.times()), count)  # stopped: no more attempts
        self.assertLess(count, 10)

    def test_an_entry_refused_for_a_taken_port_comes_back_once_it_is_free(self):
        from test_relay_mapping import Client, request
        echo = Echo()
        self.addCleanup(echo.close)
        self.select()
        # An earlier session of this entry still holds the relay's port (as after a quick
        # restart of this installation, before the relay's heartbeat time-out).
        old = Client(self.inst.ctl, "p1", first=request(0, "p1", self.inst.explicit, token=TOKEN),
                     heartbeat=0.3)
        self.addCleanup(old.close)
        self.assertEqual(old.reply["code"], 0, old.reply)
        self.assertEqual(self.add("p1", echo.port, self.inst.explicit), (0, "add p1 success!"))
        refused = f"connect server failed(mappingport:{self.inst.explicit} already in use)"
        self.wait_status("p1", refused)
        self.admin.post("/test/periodic-check")
        time.sleep(1)
        self.assertEqual(self.status("p1"), refused)  # still taken: refused again
        old.sock.shutdown(socket.SHUT_RDWR)  # its reader's file keeps the socket open
        old.close()
        wait_for(lambda: not socat_reachable(self.inst.explicit), 10, "the freed relay port")
        status, _, body = self.admin.post("/test/periodic-check")
        self.assertEqual(status, 200, body)
        self.wait_status("p1", f"success(mappingport:{self.inst.explicit})")
        self.assertTrue(socat_echo(self.inst.explicit))
        # A stopped entry is not the check's to start.
        self.stop("p1")
        self.admin.post("/test/periodic-check")
        time.sleep(1)
        self.assertEqual(self.status("p1"), "not connect")


if __name__ == "__main__":
    unittest.main()

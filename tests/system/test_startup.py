import glob
import hashlib
import json
import os
import sqlite3
import stat
import subprocess
import tempfile
import unittest

from qvfixture import DEAD, Fake, ServiceTestCase, wait_for

RESET_DONE = "重置超级管理员:admin 密码成功"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class StartupTest(ServiceTestCase):
    def cfg(self):
        return json.loads(self.home.read("conf", "qvhub.cfg"))

    def wait_started(self, times=1):
        wait_for(lambda: self.home.service_log().count("main begin, version=v4.0.3") >= times,
                 60, "the settings load")

    def spawn(self, *args, cwd=None):
        """A second process beside the fixture's, ended when the test ends."""
        proc = subprocess.Popen(list(args), cwd=cwd or tempfile.gettempdir(),
                                env=self.home.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)

        def end():
            if proc.poll() is None:
                proc.terminate()
                proc.wait(timeout=10)
            proc.stdout.close()
        self.addCleanup(end)
        return proc

    def test_first_start_creates_its_files_and_keeps_running(self):
        # An echo service that never answers must not hold the start up for long.
        echo = Fake("echo_https.py", self.home.path)
        self.addCleanup(echo.stop)
        self.home.set_endpoints(echoIPv4=[f"https://127.0.0.1:{echo.port}/stall",
                                          f"https://{DEAD}/"],
                                caFile=self.home.file("ca.pem"))
        os.rmdir(self.home.file("log"))
        self.home.start()
        self.wait_started()
        for rel in ("conf/qvhub.cfg", "conf/qvhub-config.db", "conf/service.json",
                    "conf/qvmount.ini"):
            self.assertEqual(mode(self.home.file(rel)), 0o600, rel)
        self.assertTrue(os.path.isdir(self.home.file("log")))
        self.assertTrue(os.path.isdir(self.home.file("tmpStorage")))
        self.assertIn("启动 ", self.home.output().splitlines()[0])

        cfg = self.cfg()
        self.assertEqual(len(cfg), 24)
        self.assertEqual(cfg["qvs"]["ip"], "127.0.0.1")  # no echo service answered
        self.assertEqual(cfg["admin"]["DCIpAddr"], "127.0.0.1")

        # The user log is saved by its task within 30 seconds.
        wait_for(lambda: os.path.exists(self.home.file("conf", "userlog.data")), 60,
                 "conf/userlog.data")
        entries = json.loads(self.home.read("conf", "userlog.data"))
        self.assertIn("===app start, version v4.0.3===", [e["Content"] for e in entries])
        self.assertEqual(mode(self.home.file("conf", "userlog.data")), 0o600)
        self.assertIsNone(self.home.proc.poll(), "the service keeps running")

    def test_second_foreground_start_refuses_and_daemon_gets_past_the_lock(self):
        # A process whose command line names the service must not block a start.
        open(self.home.file("log", "qvhub-service.txt"), "w").close()
        self.spawn("tail", "-f", "log/qvhub-service.txt", cwd=self.home.path)
        self.home.start()
        self.wait_started()

        # Misplaced or misspelt mode arguments start the foreground mode, which refuses.
        for args in ([], ["x", "--reset"], ["--daemon", "x"], ["--Reset"]):
            second = self.home.run(*args)
            self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
            self.assertIn("qvhub-service 已经存在, 退出程序...\n", second.stdout, args)
            self.assertIn("[E] qvhub-service 已经存在, 退出程序...", second.stdout, args)

        # The daemon gets past the single-instance test; the web port is the first
        # start's, so as a later start it then ends with exit code 1.
        wait_for(lambda: "启动 http 页面端口号为" in self.home.output(), 60, "the HTTP listener")
        daemon = self.spawn(self.home.exe, "--daemon")
        self.wait_started(times=2)
        self.assertEqual(daemon.wait(timeout=60), 1)
        self.assertIn("address already in use", daemon.stdout.read())
        self.assertIsNone(self.home.proc.poll())

    def test_reset_restores_the_default_password_every_time(self):
        path = self.home.file("conf", "service.json")
        with open(path, encoding="utf-8") as f:
            config = json.load(f)
        config["defaultAdminPassword"] = "Zz9!local1"
        self.home.write_json(os.path.join("conf", "service.json"), config)
        digest = hashlib.md5(b"Zz9!local1").hexdigest()

        def stored():
            with sqlite3.connect(self.home.file("conf", "qvhub-config.db")) as db:
                rows = [json.loads(r[0]) for r in db.execute("SELECT data FROM UserInfo")]
            return {u["username"]: u["password"] for u in rows}

        for _ in range(2):
            result = self.home.run("--reset")
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn(RESET_DONE, result.stdout)
            self.assertEqual(stored()["admin"], digest)
            self.assertEqual(self.cfg()["user"][0]["password"], digest)
            with sqlite3.connect(self.home.file("conf", "qvhub-config.db")) as db:
                db.execute("UPDATE UserInfo SET data = json_set(data, '$.password', 'x')")

    def test_restored_configuration_wins_over_the_existing_database(self):
        self.assertEqual(self.home.run("--reset").returncode, 0)
        restored = self.cfg()
        restored["admin"]["webPort"] = 18866
        self.home.write_json(os.path.join("conf", "qvhub.cfg.recover"), restored)

        self.home.start()
        self.wait_started(times=2)  # the reset wrote the first
        self.assertEqual(self.cfg()["admin"]["webPort"], 18866)
        self.assertFalse(os.path.exists(self.home.file("conf", "qvhub.cfg.recover")))
        self.assertEqual(len(glob.glob(self.home.file("conf", "qvhub-config.db.bak-*"))), 1)
        self.home.stop()
        self.assertEqual(self.home.run("--getWebAddr").stdout.splitlines()[-1],
                         "webUrl=http://127.0.0.1:18866")

    def test_addresses_come_from_the_configured_echo_service_and_resolver(self):
        echo = Fake("echo_https.py", self.home.path)
        self.addCleanup(echo.stop)
        dns = Fake("dns_responder.py")
        self.addCleanup(dns.stop)
        self.home.set_endpoints(echoIPv4=[f"https://127.0.0.1:{echo.port}/v4"],
                                caFile=self.home.file("ca.pem"),
                                dnsResolver=f"127.0.0.1:{dns.port}",
                                dataServer="one.test", versionServer="none.test",
                                p2pServer="two.test", versionServerFallback="127.0.0.5")
        result = self.home.run("--reset")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("parse versionUrl dns none.test error(ip is nil), use default ip "
                      "127.0.0.5\n", result.stdout)
        cfg = self.cfg()
        self.assertEqual(cfg["qvs"]["ip"], "203.0.113.7")
        self.assertEqual(cfg["admin"]["DCIpAddr"], "192.0.2.9")
        self.assertEqual({c["serverAddr"] for c in cfg["p2pClient"]}, {"192.0.2.1:6999"})

    def test_deployment_settings_are_private_and_every_service_stays_on_loopback(self):
        result = self.home.run("--reset", cwd="/")  # files resolve beside the program
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(mode(self.home.file("conf", "service.json")), 0o600)
        config = json.loads(self.home.read("conf", "service.json"))
        self.assertEqual(list(config), ["sessionSecret", "corsOrigins",
                                        "defaultAdminPassword", "endpoints",
                                        "defaultProxyPassword"])
        self.assertEqual(config["defaultProxyPassword"], "804719")
        self.assertGreaterEqual(len(config["sessionSecret"]), 32)
        # A new endpoint key with a public default must be added to the fixture.
        for key, value in config["endpoints"].items():
            values = value if isinstance(value, list) else [value]
            for v in values:
                if key == "caFile" or v == "" or (key.endswith("Port") and v.isdigit()):
                    continue  # a port alone names no host
                self.assertIn("127.0.0.1", v, f"endpoint {key} leaves this machine: {v}")

    def test_malformed_deployment_settings_stop_the_start(self):
        with open(self.home.file("conf", "service.json"), "w") as f:
            f.write("{broken")
        result = self.home.run()
        self.assertEqual(result.returncode, 1)
        self.assertIn("service.json", result.stderr)
        self.assertEqual(self.home.read("conf", "service.json"), "{broken")

    def test_get_web_addr_without_configuration(self):
        result = self.home.run("--getWebAddr")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.endswith("webUrl=\n"), result.stdout)


if __name__ == "__main__":
    unittest.main()

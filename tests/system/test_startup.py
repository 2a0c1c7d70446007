import json
import os
import stat
import unittest

from qvfixture import ServiceTestCase


class StartupTest(ServiceTestCase):
    def test_start_prints_version_and_creates_private_deployment_settings(self):
        self.home.start()
        self.assertEqual(self.home.wait_exit(), 0, self.home.output())
        self.assertIn("main begin, version=v4.0.3", self.home.output())
        path = self.home.file("conf", "service.json")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        config = json.loads(self.home.read("conf", "service.json"))
        self.assertEqual(list(config), ["sessionSecret", "corsOrigins",
                                        "defaultAdminPassword", "endpoints"])
        self.assertGreaterEqual(len(config["sessionSecret"]), 32)

    def test_every_outside_service_is_on_loopback_in_tests(self):
        # A new endpoint key with a public default must be added to the fixture.
        self.home.run()
        config = json.loads(self.home.read("conf", "service.json"))
        for key, value in config["endpoints"].items():
            values = value if isinstance(value, list) else [value]
            for v in values:
                if key == "caFile" or v == "":
                    continue
                self.assertIn("127.0.0.1", v, f"endpoint {key} leaves this machine: {v}")

    def test_files_resolve_beside_the_program_not_the_working_directory(self):
        result = self.home.run(cwd="/")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.exists(self.home.file("conf", "service.json")))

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

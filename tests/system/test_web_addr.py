import os
import unittest

from qvfixture import ServiceTestCase


def cfg(web_switch, https_switch, web_port=8866, https_port=8886):
    """A configuration file as the service writes it, cut to what matters here."""
    return {
        "admin": {"index": 1, "username": "admin", "webPort": web_port,
                  "webSwitch": web_switch, "httpsWebPort": https_port,
                  "httpsWebSwitch": https_switch},
        "user": [{"username": "admin", "IsAdmin": True}],
        "moduleUnload": {"index": 1},
    }


class GetWebAddrTest(ServiceTestCase):
    def addr(self):
        result = self.home.run("--getWebAddr")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertTrue(lines, result.stdout)
        self.assertTrue(lines[-1].startswith("webUrl="), result.stdout)
        return lines[-1][len("webUrl="):], result.stdout

    def test_http_on_gives_the_http_address(self):
        self.home.write_json("conf/qvhub.cfg", cfg(True, True, 18866, 18886))
        self.assertEqual(self.addr()[0], "http://127.0.0.1:18866")

    def test_https_only_gives_the_https_address(self):
        self.home.write_json("conf/qvhub.cfg", cfg(False, True, 18866, 18886))
        self.assertEqual(self.addr()[0], "https://127.0.0.1:18886")

    def test_both_off_gives_an_empty_address(self):
        self.home.write_json("conf/qvhub.cfg", cfg(False, False))
        self.assertEqual(self.addr()[0], "")

    def test_missing_file_gives_an_empty_address_after_the_error_record(self):
        url, out = self.addr()
        self.assertEqual(url, "")
        self.assertIn("[E] open ", out)
        self.assertIn("conf/qvhub.cfg", out)

    def test_nothing_else_is_created(self):
        self.home.write_json("conf/qvhub.cfg", cfg(True, False))
        self.addr()
        self.assertFalse(os.path.exists(self.home.file("conf", "qvhub-config.db")))


if __name__ == "__main__":
    unittest.main()

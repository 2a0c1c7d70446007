import unittest

from settingscase import SettingsCase


class ModuleSwitchesTest(SettingsCase):
    sections = {
        "socks5": {"switch": True},
        "proxy": {"switch": True},
        "dnsConfig": {"switch": True},
        "dav": {"flag": False, "flag2": True},
    }

    def hide(self, module, status="off"):
        return self.reply("/update-moduleUnloadStatus", {"module": module, "status": status})

    def test_hiding_is_refused_while_services_are_on(self):
        cases = [
            ("proxy", "请先关闭socks代理服务"),
            ("dnsService", "请先关闭DDNS服务"),
            ("Proxy", "update Module(Proxy) Unload Status(off) failed"),
            ("", "update Module() Unload Status(off) failed"),
        ]
        for module, message in cases:
            self.assertEqual(self.hide(module), (1, message), module)
        self.assertFalse(self.stored()["moduleUnload"]["proxy"])

    def test_hiding_and_showing(self):
        # Only the first WebDAV listener counts.
        for module in ("webdav", "fileSync"):
            self.assertEqual(self.hide(module), (0, "success"))
            self.assertTrue(self.stored()["moduleUnload"][module], module)
        self.assert_logged("update Module(fileSync) Unload Status(off) success")
        # Hidden already: nothing to save, still success.
        self.assertEqual(self.hide("fileSync"), (0, "success"))
        # Showing is never refused, whatever the status text says.
        for module, status in (("proxy", "on"), ("fileSync", "shown"), ("webdav", "on")):
            self.assertEqual(self.hide(module, status), (0, "success"))
            self.assertFalse(self.stored()["moduleUnload"][module], module)

    def test_without_sign_in(self):
        self.assert_refused_without_session("/update-moduleUnloadStatus", 1000, "未登录",
                                            form={"module": "proxy", "status": "off"})


if __name__ == "__main__":
    unittest.main()

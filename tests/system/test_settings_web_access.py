import os
import unittest

from qvfixture import free_port
from settingscase import API, SettingsCase
from webstart import hold_port


class WebAccessTest(SettingsCase):
    def cfg_mtime(self):
        return os.stat(self.home.file("conf", "qvhub.cfg")).st_mtime_ns

    def test_without_sign_in(self):
        for path, message in ((API + "/update-web-config", "no login"),
                              ("/update-web-config", "no login"),
                              (API + "/update-securePath", "no login"),
                              (API + "/start-loAuthLogin", "no login"),
                              (API + "/stop-loAuthLogin", "no login"),
                              (API + "/set-productName", "no login"),
                              ("/close-fileservice", "未登录"),
                              ("/open-fileservice", "未登录")):
            self.assert_refused_without_session(path, 1000, message, form={})
        # A signed-in user without administrator rights (1010) is tested once sign-in
        # exists.

    def test_web_config_checks_in_order(self):
        held = hold_port(free_port())
        held_tls = hold_port(free_port())
        self.addCleanup(held.close)
        self.addCleanup(held_tls.close)
        taken, taken_tls = held.getsockname()[1], held_tls.getsockname()[1]
        tls = free_port()
        base = {"webPort": str(self.port), "webSwitch": "on", "httpsWebPort": str(tls),
                "httpsWebSwitch": "off"}
        cases = [
            ({"webSwitch": "off", "webPort": "abc"}, "不能同时关闭http和https服务"),
            ({"webPort": ""}, "http或https的端口为空"),
            ({"httpsWebPort": ""}, "http或https的端口为空"),
            ({"webPort": "abc"}, "illegal symbol(abc)"),
            ({"webPort": "70000"}, "invalid(70000)"),
            ({"webPort": str(taken)}, f"http端口号已被使用({taken})"),
            ({"webSwitch": "ON"}, "http开关错误:ON"),
            ({"httpsWebPort": "x"}, "illegal symbol(x)"),
            ({"httpsWebPort": str(self.port)}, "http和https的端口号不能一样"),
            ({"httpsWebPort": str(taken_tls)}, f"https端口号已被使用({taken_tls})"),
            ({"httpsWebSwitch": "yes"}, "https开关错误:yes"),
        ]
        for change, message in cases:
            form = {**base, **change}
            self.assertEqual(self.reply(API + "/update-web-config", form), (1, message), change)

        # Without cert.pem and key.pem HTTPS is refused before any port check.
        code, message = self.reply(API + "/update-web-config",
                                   {**base, "httpsWebSwitch": "on", "webPort": "abc"})
        self.assertEqual(code, 1)
        self.assertRegex(message, r"^cert key\(.*cert\.pem or .*key\.pem\) is unexist$")

        # The same values twice: the second changes nothing and saves nothing.
        self.assertEqual(self.reply(API + "/update-web-config", base), (0, "success"))
        self.assertEqual(self.stored()["admin"]["httpsWebPort"], tls)
        before = self.cfg_mtime()
        self.assertEqual(self.reply(API + "/update-web-config", base), (0, "success"))
        self.assertEqual(self.cfg_mtime(), before)

        # A new port with a leading zero is stored as a number; it takes effect at the
        # next start, so the running and the stored port differ until then.
        new = free_port()
        self.assertEqual(self.reply("/update-web-config", {**base, "webPort": f"0{new}"}),
                         (0, "success"))
        admin = self.stored()["admin"]
        self.assertEqual((admin["webPort"], admin["httpsWebPort"]), (new, tls))
        s = self.settings()
        self.assertEqual((s["curWebport"], s["webport"]), (self.port, new))
        # The running port is now only the running one, and the service itself holds it.
        self.assertEqual(self.reply(API + "/update-web-config", base),
                         (1, f"http端口号已被使用({self.port})"))

    def test_secure_path_is_cleaned(self):
        for sent, stored in (("//admin//", "admin"), ("\\admin\\", "admin"),
                             ("a///b/", "a//b"), ("/", ""), ("", "")):
            self.assertEqual(self.reply(API + "/update-securePath", {"securePath": sent}),
                             (0, "success"))
            self.assertEqual(self.settings()["securePath"], stored, sent)
            self.assertEqual(self.stored()["admin"]["securePath"], stored)

    def test_secure_path_that_cannot_be_a_route_is_refused(self):
        # Accepted, such a path would be enforced now and dropped at the next start.
        self.assertEqual(self.reply(API + "/update-securePath", {"securePath": "abc"}),
                         (0, "success"))
        for sent in ("home", "/login/", "about", "api/qv/v1/get-softwareInfo", "a:b", "a*",
                     "x?y", "x#y"):
            cleaned = sent.strip("/")
            self.assertEqual(
                self.reply(API + "/update-securePath", {"securePath": sent}),
                (1, f"securePath({cleaned}) names a route or holds one of :*?#"), sent)
            self.assertEqual(self.stored()["admin"]["securePath"], "abc", sent)
        self.assertEqual(self.reply(API + "/update-securePath", {"securePath": ""}),
                         (0, "success"))

    def test_product_name(self):
        self.assertEqual(self.reply(API + "/set-productName", {"productName": ""}),
                         (1, "productName is null"))
        self.assertEqual(self.reply(API + "/set-productName", {"productName": "My Hub"}),
                         (0, "success"))
        self.assertEqual(self.stored()["proHeader"]["productName"], "My Hub")
        before = self.cfg_mtime()
        self.assertEqual(self.reply(API + "/set-productName", {"productName": "My Hub"}),
                         (0, "success"))
        self.assertEqual(self.cfg_mtime(), before)

    def test_file_service_requests_are_only_recorded(self):
        for path, text in (("/close-fileservice", "close file service success"),
                           ("/open-fileservice", "open file service success")):
            self.assertEqual(self.reply(path, {}), (0, "success"))
            self.assert_logged(text)

    def test_zz_loopback_sign_in_switch(self):
        # Runs last in the class: switching it off signs this machine out.
        text = "start lo(127.0.0.1) auth login success"
        before = self.cfg_mtime()
        self.assertEqual(self.reply(API + "/start-loAuthLogin", {}), (0, "success"))
        self.assertEqual(self.cfg_mtime(), before)  # on already: nothing saved
        self.assert_logged(text)
        self.assertEqual(self.reply("/stop-loAuthLogin", {}), (0, "success"))
        self.assert_logged("stop lo(127.0.0.1) auth login success")
        self.assertFalse(self.stored()["admin"]["loAuthLogin"])
        self.assertEqual(self.reply(API + "/get-settingInfo"), (1000, "no login"))


if __name__ == "__main__":
    unittest.main()

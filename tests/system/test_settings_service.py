import os
import tempfile
import unittest

from settingscase import API, SettingsCase, wait_for


class ServiceSettingsTest(SettingsCase):
    admin = {}

    def test_log_config_refusals(self):
        good = {"level": "info", "day": "3", "userlogday": "30"}
        cases = [
            ({"level": "INFO"}, "level(INFO) is error"),
            ({"day": "x"}, "day(x) is error"),
            ({"day": "-1"}, "day(-1) is error(0-30)"),
            ({"day": "31"}, "day(31) is error(0-30)"),
            ({"userlogday": "y"}, "userLogDay(y) is error"),
            ({"userlogday": "366"}, "userLogDay(366) is error(0-365)"),
        ]
        for change, message in cases:
            self.assertEqual(self.reply(API + "/update-logConfig", {**good, **change}),
                             (1, message), change)
        self.assert_logged("update log config failed(map[errCode:1 errMsg:level(INFO) is error])",
                           "[W] ")

    def test_log_config_switches_the_service_log_at_once(self):
        home = self.home
        # No days kept: the log goes to the console (the service's standard output).
        self.assertEqual(self.reply("/update-logConfig",
                                    {"level": "debug", "day": "0", "userlogday": "7"}),
                         (0, "success"))
        wait_for(lambda: "update log config success" in home.output(), 10, "console output")
        in_file = home.service_log().count("update log config success")
        log = self.stored()["log"]
        self.assertEqual((log["level"], log["day"], log["userLogDay"]), ("debug", 0, 7))

        # Back to the file, with debug records.
        self.assertEqual(self.reply(API + "/update-logConfig",
                                    {"level": "debug", "day": "2", "userlogday": "7"}),
                         (0, "success"))
        wait_for(lambda: home.service_log().count("update log config success") == in_file + 1,
                 10, "file output again")
        # Debug records now reach the file: a save writes one.
        self.assertEqual(self.reply(API + "/set-productName", {"productName": "Debug Hub"}),
                         (0, "success"))
        self.assert_logged("UpdateDBByOne ProHeader", "[D] ")

        # Nothing changed: no save, still success and the entry.
        cfg = os.stat(home.file("conf", "qvhub.cfg")).st_mtime_ns
        self.assertEqual(self.reply(API + "/update-logConfig",
                                    {"level": "debug", "day": "2", "userlogday": "7"}),
                         (0, "success"))
        self.assertEqual(os.stat(home.file("conf", "qvhub.cfg")).st_mtime_ns, cfg)
        wait_for(lambda: home.service_log().count("update log config success") == in_file + 2,
                 10, "entry of the unchanged request")

    def test_port_config(self):
        good = {"firstAutoPort": "20000", "validPort": "80,443,10000-20000"}
        cases = [
            ({"firstAutoPort": "0"}, "firstAutoConfigPort(0) is error"),
            ({"validPort": ""}, "validPort is null"),
            ({"validPort": "80, 443"}, " 443 is invalid(illegal symbol( 443))"),
            ({"validPort": "80,,90"}, " is invalid(illegal symbol())"),
            ({"validPort": "9-3"}, "9-3 is invalid"),
            ({"validPort": "1-2-3"}, "1-2-3 is invalid"),
        ]
        for change, message in cases:
            self.assertEqual(self.reply(API + "/update-portConfig", {**good, **change}),
                             (1, message), change)
        self.assert_logged("update port config failed(9-3 is invalid)", "[W] ")
        self.assert_logged("update port config failed(map[errCode:1 errMsg:validPort is null])",
                           "[W] ")
        # The first automatic port need not lie inside the list.
        form = {"firstAutoPort": "30000", "validPort": "80,443,10000-20000"}
        self.assertEqual(self.reply("/update-portConfig", form), (0, "success"))
        self.assert_logged("update port config success")
        sc = self.settings()["ServerConfig"]
        self.assertEqual((sc["firstAutoPort"], sc["validPort"]), (30000, "80,443,10000-20000"))

    def test_tmp_storage(self):
        parent = tempfile.mkdtemp(dir=self.home.path)
        missing = os.path.join(parent, "nowhere")
        good = {"tmpStorage": parent, "tmpStorageTime": "120", "recycleFlag": "on"}
        cases = [
            ({"tmpStorage": ""}, "tmpStorage is null"),
            ({"tmpStorageTime": ""}, "tmpStorageTime is null"),
            ({"tmpStorageTime": "1h"}, "time(1h) is error"),
            ({"recycleFlag": ""}, "recycleFlag is null"),
            # The cleaner would remove uploads still being written.
            ({"tmpStorageTime": "5"}, "time(5) is error(>=60)"),
            ({"tmpStorage": missing}, f"folderPath({missing}) unexist"),
        ]
        for change, message in cases:
            self.assertEqual(self.reply(API + "/update-tmpStorage", {**good, **change}),
                             (1, message), change)
        self.assert_logged(f"tmpStorage({missing}) unexist", "[E] ")
        self.assert_logged("update tmpStorage failed(map[errCode:1 errMsg:time(5) is error(>=60)])",
                           "[W] ")

        target = parent + "/tmpStorage"
        for folder in (parent, target, parent + "/mytmpStorage"):
            self.assertEqual(self.reply("/update-tmpStorage", {**good, "tmpStorage": folder}),
                             (0, "success"), folder)
            admin = self.stored()["admin"]
            self.assertEqual((admin["tmpStorage"], admin["tmpStorageTime"], admin["recycleFlag"]),
                             (target, 120, True))
            self.assertTrue(os.path.isdir(target))
        self.assert_logged("update TmpStorage success")

        # "000" twice restores the defaults, whatever the recycle switch says.
        self.assertEqual(self.reply(API + "/update-tmpStorage",
                                    {"tmpStorage": "000", "tmpStorageTime": "000",
                                     "recycleFlag": "on"}), (0, "success"))
        admin = self.stored()["admin"]
        self.assertEqual((admin["tmpStorage"], admin["tmpStorageTime"], admin["recycleFlag"]),
                         (self.home.path + "/tmpStorage", 43200, False))

    def test_without_sign_in(self):
        for path, message in ((API + "/update-logConfig", "未登录"),
                              ("/update-logConfig", "未登录"),
                              (API + "/update-portConfig", "未登录"),
                              (API + "/update-tmpStorage", "no login")):
            self.assert_refused_without_session(path, 1000, message, form={})


if __name__ == "__main__":
    unittest.main()

import unittest

from settingscase import API, OTHER_PEER, SettingsCase

JSON_KEYS = {
    "isLogin", "isAdmin", "loginUsername", "isMobile", "settingFlag", "curWebport", "isHttps",
    "webport", "webSwitch", "httpsWebPort", "httpsWebSwitch", "onlineEdit", "officeAccessIP",
    "officeUrl", "officeWrite", "officeRead", "username", "DCServerIP", "DCPeerPort",
    "DCServerPort", "DCServerToken", "loAuthLogin", "shareLinkUrl", "tmpStorage",
    "tmpStorageTime", "recycleFlag", "currentP2PClientNum", "maxP2PClientNum", "BRServer",
    "LocalTunnelServer", "logData", "BRServerStatus", "selectSrvStatus", "ServerConfig",
    "flagVersion", "autoUrl", "securePath", "loginPage", "errCode", "errMsg",
}


class SettingsPageTest(SettingsCase):
    admin = {"maxP2PClientNum": 7, "loginPage": "files"}

    def test_json_form_answers_every_key(self):
        for path in (API + "/get-settingInfo", "/setting/api"):
            j = self.api(path)
            self.assertEqual(set(j), JSON_KEYS, path)
            self.assertEqual(len(j), 40)
            self.assertEqual((j["errCode"], j["errMsg"]), (0, "success"))
            self.assertEqual((j["isLogin"], j["isAdmin"], j["settingFlag"]), (True, True, True))
            self.assertEqual(j["loginUsername"], "nologin")
            # "nologin" bears no account, so it has no sign-in link.
            self.assertEqual(j["autoUrl"], "")
            self.assertEqual(j["curWebport"], self.port)
            self.assertEqual(j["webport"], self.port)
            self.assertEqual(j["DCPeerPort"], 9960)
            self.assertEqual(j["maxP2PClientNum"], 7)
            self.assertEqual(j["loginPage"], "files")
            self.assertIn("ouput", j["logData"])
            self.assertEqual(set(j["ServerConfig"]), {"index", "maxconnect", "firstAutoPort",
                                                      "validPort"})
            self.assertIsInstance(j["LocalTunnelServer"], int)
        mobile = self.api(API + "/get-settingInfo",
                          args=["-A", "Mozilla/5.0 (Linux; Android 14) Mobile"])
        self.assertTrue(mobile["isMobile"])

    def test_page_form_renders_the_settings_page(self):
        status, body = self.call("/setting/")
        self.assertEqual(status, 200)
        self.assertIn("<title>系统设置</title>", body)
        self.assertIn(f'name="webPort" id="webPort" value="{self.port}"', body)
        self.assertIn(f"当前: {self.port}", body)

    def test_without_sign_in(self):
        self.assert_refused_without_session(API + "/get-settingInfo", 1000, "no login")
        status, body = self.call("/setting/", source=OTHER_PEER)
        self.assertEqual(status, 200)
        self.assertIn("<html", body.lower())  # the login page in its place
        self.assertNotIn("<title>系统设置</title>", body)
        # The refusal of a signed-in user without administrator rights (errCode 1, not
        # 1010) is tested once sign-in exists.


if __name__ == "__main__":
    unittest.main()

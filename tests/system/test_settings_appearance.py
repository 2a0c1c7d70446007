import unittest

from settingscase import API, SettingsCase


class AppearanceTest(SettingsCase):
    def test_background_checks_and_storage(self):
        good = {"background": "dragon(2024)", "backgroundColor": "#abc", "widthModel": "100%",
                "heightModel": "cover", "backColor": "#fefefe"}
        cases = [
            ({"background": ""}, "background is null"),
            ({"backgroundColor": ""}, "backgroundColor is null"),
            ({"backgroundColor": "#abcd"}, "backgroundColor format(#FFFFFF) error"),
            ({"backgroundColor": "abc"}, "backgroundColor format(#FFFFFF) error"),
            ({"widthModel": ""}, "widthModel is null"),
            ({"widthModel": "100%;color:red"}, "widthModel format(100%|auto|cover|contain) error"),
            ({"heightModel": ""}, "heightModel is null"),
            ({"heightModel": "x}body{"}, "heightModel format(100%|auto|cover|contain) error"),
            ({"backColor": ""}, "backColor is null"),
            # Colours end up in every page's style: names and anything else are refused.
            ({"backColor": "white"}, "backColor format(#FFFFFF) error"),
            ({"background": "Dragon(2024)"}, "not found Dragon(2024)"),
        ]
        for change, message in cases:
            self.assertEqual(self.reply("/update-web-background", {**good, **change}),
                             (1, message), change)
        self.assert_logged("update web background:Dragon(2024) failed", "[E] ")

        # The picture always comes from the preset; colours are stored in upper case.
        self.assertEqual(self.reply("/update-web-background", {**good, "bgPic": "/evil"}),
                         (0, "success"))
        self.assert_logged("update Background success")
        expected = {"name": "dragon(2024)", "bgPic": "../static/images/dragon(2024).jpg",
                    "bgColor": "#ABC", "widthModel": "100%", "heightModel": "cover",
                    "backColor": "#FEFEFE"}
        self.assertEqual(self.stored()["admin"]["background"], expected)
        j = self.api("/get-web-background")
        self.assertEqual((j["errCode"], j["background"]), (0, expected))
        self.assertEqual([p["name"] for p in j["backgroundList"]],
                         ["none", "dragon(2024)", "user-defined"])

    def test_login_page(self):
        for page in ("files", ""):
            self.assertEqual(self.reply(API + "/update-login-page", {"loginPage": page}),
                             (0, "success"))
            self.assertEqual(self.stored()["admin"]["loginPage"], page)
            self.assertEqual(self.settings()["loginPage"], page)

    def test_user_defined_picture_needs_no_sign_in(self):
        status, _ = self.call("/user-defined.jpg", source="127.0.0.2")
        self.assertEqual(status, 404)
        with open(self.home.file("conf", "user-defined.jpg"), "wb") as f:
            f.write(b"picture bytes")
        self.assertEqual(self.call("/user-defined.jpg", source="127.0.0.2"),
                         (200, "picture bytes"))

    def test_without_sign_in(self):
        self.assert_refused_without_session("/update-web-background", 1000, "未登录", form={})
        self.assert_refused_without_session("/get-web-background", 1000, "no login")
        self.assert_refused_without_session(API + "/update-login-page", 1000, "no login",
                                            form={})


if __name__ == "__main__":
    unittest.main()

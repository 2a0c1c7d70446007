import json
import os
import subprocess
import tempfile
import unittest

from settingscase import API, OTHER_PEER, SettingsCase, wait_for
from qvfixture import wait_for_port


class BackupTest(SettingsCase):
    def download(self, path):
        """(status, headers, file) of a download saved into a temporary file."""
        out = tempfile.NamedTemporaryFile(dir=self.home.path, delete=False)
        out.close()
        self.addCleanup(os.remove, out.name)
        head = subprocess.run(["curl", "-s", "-D", "-", "-o", out.name, self.url(path)],
                              capture_output=True, text=True, timeout=60).stdout
        status = int(head.split()[1])
        headers = {}
        for line in head.splitlines()[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        return status, headers, out.name

    def upload(self, content, name="qvhub.cfg"):
        path = os.path.join(self.home.path, "upload-" + name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(content)
        status, body = self.call(API + "/upload-cfg-config-file", args=["-F", f"file=@{path};filename={name}"])
        return status, json.loads(body)

    def recover_file(self):
        return self.home.file("conf", "qvhub.cfg.recover")

    def test_backup_archive_holds_only_the_configuration_folder(self):
        status, headers, archive = self.download("/download-config-file")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/octet-stream")
        self.assertRegex(headers["content-disposition"],
                         r"^attachment; filename=qvhub-config-\d{14}\.zip$")
        self.assertEqual(headers["content-transfer-encoding"], "binary")
        self.assertEqual(headers["cache-control"], "no-cache")
        names = subprocess.run(["unzip", "-Z1", archive], capture_output=True, text=True,
                               check=True).stdout.split()
        self.assertIn("conf/", names)
        self.assertIn("conf/qvhub.cfg", names)
        self.assertIn("conf/qvhub-config.db", names)
        self.assertTrue(all(n.startswith("conf/") for n in names), names)
        # Nothing of the archive stays behind in the temporary storage.
        tmp = self.stored()["admin"]["tmpStorage"]
        left = [os.path.join(d, f) for d, _, fs in os.walk(tmp) for f in fs]
        self.assertFalse([f for f in left if f.endswith(".zip")], left)

    def test_configuration_file_download_and_lock(self):
        status, headers, saved = self.download(API + "/download-cfg-config-file")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-disposition"], "attachment; filename=qvhub.cfg")
        with open(saved, encoding="utf-8") as f:
            self.assertEqual(f.read(), self.home.read("conf", "qvhub.cfg"))

        for value, message in (("", "readOnly is null"), ("ON", "readOnly value is error")):
            self.assertEqual(self.reply(API + "/set-cfg-config-attr", {"readOnly": value}),
                             (1, message))
        # Locked: the file records the lock, then keeps that content.
        self.assertEqual(self.reply("/set-cfg-config-attr", {"readOnly": "on"}), (0, "success"))
        locked = self.home.read("conf", "qvhub.cfg")
        self.assertTrue(json.loads(locked)["admin"]["lockConfigFile"])
        self.assertEqual(self.reply("/set-cfg-config-attr", {"readOnly": "on"}), (0, "success"))
        self.assertEqual(self.reply(API + "/set-productName", {"productName": "Locked Hub"}),
                         (0, "success"))
        self.assertEqual(self.home.read("conf", "qvhub.cfg"), locked)
        # Unlocked: the file takes the current settings again.
        self.assertEqual(self.reply("/set-cfg-config-attr", {"readOnly": "off"}), (0, "success"))
        cfg = json.loads(self.home.read("conf", "qvhub.cfg"))
        self.assertEqual(cfg["proHeader"]["productName"], "Locked Hub")
        self.assertFalse(cfg["admin"]["lockConfigFile"])

    def test_refused_upload_leaves_nothing_behind(self):
        bad = [
            ("not json", "{"),
            ("no module switches", json.dumps({"admin": {"webPort": 1}})),
        ]
        for what, content in bad:
            status, j = self.upload(content)
            self.assertEqual((status, j), (500, {"error": None, "message": "配置文件格式错误"}), what)
            self.assertFalse(os.path.exists(self.recover_file()), what)
        self.assert_logged("check cfg config file error, save failed : ", "[W] ")
        # Larger than the configuration file's own read cap: refused while it streams in.
        status, j = self.upload(" " * ((64 << 20) + 1))
        self.assertEqual((status, j["message"]), (400, "文件上传失败"))
        self.assertFalse(os.path.exists(self.recover_file()))
        # Not a form with a file part.
        status, body = self.call(API + "/upload-cfg-config-file", {"x": "1"})
        self.assertEqual((status, json.loads(body)["message"]), (400, "文件上传失败"))

    def test_without_sign_in(self):
        for path, code, message, form in (
                ("/download-config-file", 1000, "未登录", None),
                (API + "/download-cfg-config-file", 1000, "未登录", None),
                (API + "/set-cfg-config-attr", 1000, "no login", {}),
                (API + "/upload-cfg-config-file", 1, "上传失败，没有登陆", {})):
            self.assert_refused_without_session(path, code, message, form=form)

    def test_zz_accepted_upload_is_live_after_the_restart(self):
        # Runs last in the class: it restarts the service.
        cfg = json.loads(self.home.read("conf", "qvhub.cfg"))
        cfg["admin"]["loginPage"] = "restored-page"
        cfg["log"]["userLogDay"] = 99
        status, j = self.upload(json.dumps(cfg, ensure_ascii=False, indent=2), "backup.cfg")
        self.assertEqual((status, j), (200, {"message": "文件上传成功", "file": "backup.cfg"}))
        self.assertTrue(os.path.isfile(self.recover_file()))
        self.assertEqual(os.stat(self.recover_file()).st_mode & 0o777, 0o600)
        self.assert_logged("upload cfg config file success(")
        # Nothing changes before the restart.
        self.assertNotEqual(self.settings()["loginPage"], "restored-page")

        self.home.stop()
        self.home.start()
        wait_for_port(self.port, timeout=60, proc=self.home.proc)
        s = self.settings()
        self.assertEqual((s["loginPage"], s["logData"]["userLogDay"]), ("restored-page", 99))
        self.assertFalse(os.path.exists(self.recover_file()))


if __name__ == "__main__":
    unittest.main()

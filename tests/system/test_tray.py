"""The tray program on a desktop: Xvfb with trayer as tray host, driven with xdotool.

The tray ends programs by name anywhere on the machine, so it runs in a PID namespace
of its own (root only) where it sees nothing but its own service."""

import os
import shutil
import signal
import subprocess
import time
import unittest

from qvfixture import ProgramDir, free_port, wait_for, wait_for_port
from xdesk import Desktop

TRAY_BIN = os.environ.get("QVHUB_TRAY_BIN", "")
SHOTS = os.environ.get("QVHUB_SCREENSHOT_DIR", "")
TITLE = "qvhub 控制面板"


def processes_of(path):
    """Pids of the processes running the file at path."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == path:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


class TrayOnDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not TRAY_BIN or not os.path.exists(TRAY_BIN):
            raise unittest.SkipTest("QVHUB_TRAY_BIN is not set to the built tray program")
        if os.geteuid() != 0 or not shutil.which("unshare"):
            raise unittest.SkipTest("the tray test needs root for a PID namespace of its own")
        try:
            cls.desk = Desktop()
        except RuntimeError as e:
            raise unittest.SkipTest(f"no X display for the tray test: {e}")
        cls.home = ProgramDir()
        cls.port = free_port()
        cls.home.write_json(os.path.join("conf", "qvhub.cfg"),
                            {"admin": {"webPort": cls.port, "webSwitch": True}})
        cls.tray = cls.home.file("qvhub")
        shutil.copy2(TRAY_BIN, cls.tray)
        os.makedirs(cls.home.file("conf", "icon"), exist_ok=True)
        shutil.copy2(os.path.join(os.path.dirname(TRAY_BIN), "conf", "icon", "favicon.png"),
                     cls.home.file("conf", "icon", "favicon.png"))
        env = dict(cls.home.env(), **{k: v for k, v in cls.desk.env.items()
                                      if k in ("DISPLAY", "XDG_RUNTIME_DIR")})
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env["XDG_CONFIG_HOME"] = cls.home.file("xdg")
        # Qt's own leaks are not the tray's.
        env["ASAN_OPTIONS"] = "detect_leaks=0"
        # The namespace's first process outlives the tray, so an ended service is the
        # tray's doing and not the namespace's end.
        cls.out = open(cls.home.file("tray-out.txt"), "wb")
        cls.ns = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c",
             '"$0" & wait $!; echo $? > tray-exit; sleep 600', cls.tray],
            cwd=cls.home.path, env=env, stdout=cls.out, stderr=subprocess.STDOUT,
            start_new_session=True)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "ns", None) is not None:
            try:
                os.killpg(cls.ns.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            cls.ns.wait()
            cls.out.close()
        if getattr(cls, "home", None) is not None:
            cls.home.remove()
        if getattr(cls, "desk", None) is not None:
            cls.desk.stop()

    def shot(self, name, box=None):
        if SHOTS:
            self.desk.screenshot(os.path.join(SHOTS, name), box)

    def tray_log(self):
        try:
            with open(self.home.file("log", "qvhub.txt"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_icon_window_menu_and_exit(self):
        desk = self.desk
        # The icon docks into the tray host, which grows to hold it.
        wait_for(lambda: desk.geometry(desk.tray_window)[2] >= 16, 60, "the tray icon")
        x, y, w, h = desk.geometry(desk.tray_window)
        icon = (x + 12, y + h // 2)

        # The tray starts the service from its own directory.
        service = self.home.file("qvhub-service")
        wait_for(lambda: processes_of(service), 60, "the service started by the tray")
        wait_for_port(self.port, timeout=60)

        desk.click(*icon)
        window = desk.wait_window(["--onlyvisible", "--name", TITLE], TITLE, timeout=30)
        time.sleep(1.5)  # a status poll or two
        self.shot("tray-window.png", desk.geometry(window))

        desk.close_window(window)
        wait_for(lambda: not desk.visible(TITLE), 30, "the window hidden")
        self.assertEqual(self.ns.poll(), None, "closing the window ended the tray")

        desk.click(*icon, button=3)
        time.sleep(1)
        self.shot("tray-menu.png")
        # The last item, "退出软件".
        desk.key("Up")
        desk.key("Return")
        wait_for(lambda: os.path.exists(self.home.file("tray-exit")), 60, "the tray's exit")
        self.assertEqual(open(self.home.file("tray-exit")).read().strip(), "0")
        self.assertEqual(processes_of(service), [], "the service outlived the tray's exit")
        self.assertIn("应用程序退出", self.tray_log())
        self.assertIn("qvhub console exit...", self.tray_log())


if __name__ == "__main__":
    unittest.main()

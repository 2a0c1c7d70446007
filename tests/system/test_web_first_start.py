import os
import unittest

from webstart import WebStartCase, curl, hold_port, wait_for, wait_for_port

DEFAULT_PORT = 8866


class FirstStartTest(WebStartCase):
    def test_first_start_moves_up_from_a_taken_port_and_keeps_it(self):
        # Taken by this test, or by someone else already: either way it is taken.
        holder = hold_port(DEFAULT_PORT)
        if holder is not None:
            self.addCleanup(holder.close)
        self.assertFalse(os.path.exists(self.home.file("conf", "qvhub.cfg")))
        self.home.start()
        wait_for(lambda: "启动 http 页面端口号为" in self.home.output(), 60, "the HTTP listener")
        self.assertIn(f"Try webPort {DEFAULT_PORT + 1}\n", self.home.output())
        port = self.cfg()["admin"]["webPort"]
        self.assertGreater(port, DEFAULT_PORT)
        self.assertIn(f"启动 http 页面端口号为 :{port}\n", self.home.output())
        self.assertIn(f"Try webPort {port}\n", self.home.output())
        wait_for_port(port, proc=self.home.proc)
        self.assertEqual(curl(f"http://127.0.0.1:{port}/")[0], 200)

        # The moved port is kept: the next start serves there again.
        self.home.stop()
        self.home.start()
        wait_for_port(port, timeout=60, proc=self.home.proc)
        self.assertEqual(self.cfg()["admin"]["webPort"], port)


if __name__ == "__main__":
    unittest.main()

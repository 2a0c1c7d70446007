"""Browser tests: a `ServiceClass` whose tests run node scripts of tests/browser/ against
the service (headless Chromium through playwright-core, see tests/browser/README.md)."""

import json
import os
import shutil
import subprocess

from browser import ServiceClass

BROWSER_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                            "..", "browser"))


class BrowserClass(ServiceClass):
    """`run_script("pages.mjs", key=value...)` runs tests/browser/pages.mjs with the
    service's base address and the keywords as its JSON arguments, and fails the test
    with the script's output when any of its cases failed."""

    script_timeout = 300

    @classmethod
    def setUpClass(cls):
        node = shutil.which("node")
        if not node:
            raise AssertionError("node is not installed (the browser tests need it)")
        if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
            raise AssertionError("tests/browser/node_modules is missing: run scripts/deps.sh")
        cls.node = node
        super().setUpClass()

    def run_script(self, script, **args):
        out = subprocess.run([self.node, os.path.join(BROWSER_DIR, script), self.base,
                              json.dumps(args)],
                             cwd=BROWSER_DIR, capture_output=True, text=True,
                             timeout=self.script_timeout)
        report = out.stdout + out.stderr
        if out.returncode != 0:
            self.fail(f"{script} failed ({out.returncode}):\n{report}\n"
                      f"service output:\n{self.home.output()[-4000:]}")
        return report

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
        cls.node = find_node()
        super().setUpClass()

    def run_script(self, script, **args):
        return run_browser_script(self, self.node, script, self.base,
                                  lambda: self.home.output()[-4000:], self.script_timeout,
                                  **args)


def find_node():
    """node, once the browser tests' own packages are installed."""
    node = shutil.which("node")
    if not node:
        raise AssertionError("node is not installed (the browser tests need it)")
    if not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core")):
        raise AssertionError("tests/browser/node_modules is missing: run scripts/deps.sh")
    return node


def run_browser_script(case, node, script, base, service_output, timeout=300, **args):
    """Runs tests/browser/<script> against base; fails `case` with the script's report and
    service_output() when any of its cases failed."""
    out = subprocess.run([node, os.path.join(BROWSER_DIR, script), base, json.dumps(args)],
                         cwd=BROWSER_DIR, capture_output=True, text=True, timeout=timeout)
    report = out.stdout + out.stderr
    if out.returncode != 0:
        case.fail(f"{script} failed ({out.returncode}):\n{report}\n"
                  f"service output:\n{service_output()}")
    return report

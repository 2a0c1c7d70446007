"""litmus (basic, copymove, props, locks) against the WebDAV handler, at the top and
under a prefix. Only the tests in litmus-allowlist.txt may fail, and each of them must."""

import os
import re
import subprocess
import unittest

from davhost import DavHost

GROUPS = "basic copymove props locks"
HERE = os.path.dirname(os.path.abspath(__file__))


def allowlist():
    entries = {}
    with open(os.path.join(HERE, "litmus-allowlist.txt"), encoding="utf-8") as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                group, test, reason = line.split(maxsplit=2)
                entries[f"{group} {test}"] = reason.strip()
    return entries


def run_litmus(url, cwd, *credentials):
    """{"<group> <n>.<test>": "pass" | "FAIL" | "SKIPPED"} and litmus's output."""
    out = subprocess.run(["litmus", "-k", url, *credentials], cwd=cwd, capture_output=True, timeout=540,
                         env=dict(os.environ, TESTS=GROUPS))
    text = out.stdout.decode("utf-8", "replace")
    results, group, current = {}, None, None
    token = re.compile(r"-> running `(\w+)'|(\d+)\. (\w+)|[. ](pass|FAIL|SKIPPED)\b")
    for m in token.finditer(text):
        if m.group(1):
            group, current = m.group(1), None
        elif m.group(2):
            current = f"{group} {m.group(2)}.{m.group(3)}"
        elif current:
            results[current] = m.group(4)
            current = None
    return results, text


class LitmusTest(unittest.TestCase):
    def check(self, prefix):
        host = DavHost(prefix)
        try:
            results, text = run_litmus(host.url(), host.dir)
        finally:
            host.stop()
        for group in GROUPS.split():
            self.assertIn(f"<- summary for `{group}'", text)
        allowed = allowlist()
        failed = {name for name, result in results.items() if result == "FAIL"}
        self.assertEqual(sorted(failed - allowed.keys()), [], text)
        self.assertEqual(sorted(allowed.keys() - failed), [],
                         "listed tests that no longer fail; take them off the list")
        for name, result in results.items():
            if name.split()[0] in ("basic", "copymove"):
                self.assertEqual(result, "pass", name)

    def test_at_the_top(self):
        self.check("/")

    def test_under_a_prefix(self):
        self.check("/qvdav/")


if __name__ == "__main__":
    unittest.main()

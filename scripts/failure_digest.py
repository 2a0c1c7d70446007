#!/usr/bin/env python3
"""Prints, after a failed ctest run, the lines of each failed test's output that say what
failed, so that the end of a long log still shows the cause.

    failure_digest.py <build>/Testing/Temporary/LastTest.log
"""

import re
import sys

TELLING = re.compile(r"FAIL|Error|error:|Traceback|timed out|Timeout|assert|Assert|"
                     r"Expected|Which is|Value of|runtime error|Sanitizer|SUMMARY")
PER_TEST = 16
WIDTH = 240


def failed_outputs(log):
    """(name, how it ended, output lines) of each test that did not pass."""
    name, lines, inside, took = None, [], False, ""
    for line in log:
        line = line.rstrip("\n")
        m = re.match(r"\d+/\d+ Testing: (.+)$", line)
        if m:
            name, lines, inside, took = m.group(1), [], False, ""
        elif line == "Output:":
            inside = True
        elif line == "<end of output>":
            inside = False
        elif inside:
            if line.strip("-"):
                lines.append(line)
        elif line.startswith("Test time"):
            took = line.split("=", 1)[-1].strip()
        elif name and line.startswith("Test ") and not line.startswith(("Test time", "Test: ")):
            # "Test Passed." or what ended it otherwise ("Test Failed.", a time-out, ...)
            if line != "Test Passed.":
                yield name, f"{line} after {took}", lines
            name = None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: failure_digest.py LastTest.log")
    try:
        with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
            failed = list(failed_outputs(f))
    except OSError as e:
        sys.exit(f"failure_digest: {e}")
    for name, ended, lines in failed:
        telling = [l for l in lines if TELLING.search(l)] or lines[-PER_TEST:]
        print(f"== {name}: {ended}")
        for l in telling[:PER_TEST]:
            print("   " + (l if len(l) <= WIDTH else l[:WIDTH] + "…"))


if __name__ == "__main__":
    main()

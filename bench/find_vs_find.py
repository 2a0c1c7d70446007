#!/usr/bin/env python3
"""Times the name search API over a tree of many entries against `find -name` over the
same tree, in one run, and prints the ratio.

Usage: bench/find_vs_find.py [--entries N] [--rounds R]
Builds build/bench (Release) first. The tree holds N entries: folders of 500 files two
levels deep, one name in 2,000 holding the keyword. `find` runs with LC_ALL=C and
`-name '*KEYWORD*'`, its output to /dev/null; the API (/api/qv/v1/find-files) is fetched
by curl from loopback as "nologin" with a hit limit above the hits, so both walk the whole
tree. Each side gets one warm-up, then the best of R rounds counts."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from benchlib import best_of, build_bench, start_service, stop
KEYWORD = "needle"


def make_tree(root, entries):
    """Folders top-NN/sub-NN of 500 files each; returns the number of matching names."""
    made = hits = 0
    top = 0
    while made < entries:
        top_dir = os.path.join(root, f"top-{top:03}")
        os.makedirs(top_dir)
        made += 1
        for sub in range(20):
            if made >= entries:
                break
            folder = os.path.join(top_dir, f"sub-{sub:02}")
            os.makedirs(folder)
            made += 1
            for i in range(min(500, entries - made)):
                name = f"file-{made:07}.txt"
                if made % 2000 == 0:
                    name = f"file-{made:07}-{KEYWORD}.txt"
                    hits += 1
                open(os.path.join(folder, name), "w").close()
                made += 1
        top += 1
    return hits


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--entries", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    build = build_bench("qvhub-service")

    home = tempfile.mkdtemp(prefix="qvhub-bench-")
    proc = None
    try:
        tree = os.path.join(home, "tree")
        os.makedirs(tree)
        hits = make_tree(tree, args.entries)
        proc, port = start_service(build, home, maxSearchNum=hits + 100)

        url = f"http://127.0.0.1:{port}/api/qv/v1/find-files?path={tree}&keyword={KEYWORD}"
        probe = subprocess.run(["curl", "-s", url], capture_output=True, text=True, check=True)
        reply = json.loads(probe.stdout)
        if reply.get("count") != hits or not reply.get("searchComplete"):
            sys.exit(f"the API found {reply.get('count')} of {hits}: {probe.stdout[:200]}")

        env = dict(os.environ, LC_ALL="C")
        find = best_of(args.rounds, lambda: subprocess.run(
            ["find", tree, "-name", f"*{KEYWORD}*"], stdout=subprocess.DEVNULL, env=env,
            check=True))
        api = best_of(args.rounds, lambda: subprocess.run(
            ["curl", "-s", "-o", "/dev/null", url], check=True))
        print(f"entries {args.entries}, hits {hits}")
        print(f"find    {find * 1000:8.1f} ms")
        print(f"API     {api * 1000:8.1f} ms")
        print(f"ratio   {api / find:8.2f}  (target: at most 2)")
    finally:
        stop(proc)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

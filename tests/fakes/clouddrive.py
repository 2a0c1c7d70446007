#!/usr/bin/env python3
"""Fake cloud drive open API (name search and upload) on a loopback port, plain HTTP.

Usage: clouddrive.py --root DIR [--token TOKEN]
Prints "PORT\n" and serves until standard input closes. Drive paths are files under DIR
("/apps/qvhub/x" is DIR/apps/qvhub/x); repeated "/" count as one.

  GET  /rest/2.0/xpan/file?method=search&dir=D&key=K&access_token=T
       -> {"errno": 0, "errMsg": "", "list": [...]}: the entries directly inside D (not
       recursive) whose name holds K, each with server_filename, size, server_mtime, isdir.
  POST /rest/2.0/pcs/file?method=upload&path=P&ondup=overwrite&access_token=T
       multipart/form-data with the part "file": stores it at P (folders made), 200.
A wrong or missing token answers errno -6 (search) or 403 (upload).

Test control (no token):
  POST /_control/search-errno?errno=N&count=C&msg=M  the next C searches answer errno N
  POST /_control/upload-status?status=S&match=TEXT   uploads whose path holds TEXT answer S
  GET  /_control/calls -> [[method, path, query dict, part file name or null, time], ...]
"""
import json
import os
import threading
import time
import urllib.parse

import fakeserver

LOCK = threading.Lock()
ROOT = [""]
TOKEN = ["drive-token"]
SEARCH_ERRNO = []  # [(errno, msg)] answered by the next searches, one each
UPLOAD_STATUS = {}  # path text -> status
CALLS = []


def disk(path):
    """The file of a drive path; None when it climbs out of the root."""
    parts = [p for p in path.split("/") if p]
    if any(p in (".", "..") for p in parts):
        return None
    return os.path.join(ROOT[0], *parts)


def entry(folder, name):
    full = os.path.join(folder, name)
    st = os.stat(full)
    return {"server_filename": name, "size": 0 if os.path.isdir(full) else st.st_size,
            "server_mtime": int(st.st_mtime), "isdir": 1 if os.path.isdir(full) else 0,
            "path": "/" + os.path.relpath(full, ROOT[0])}


def parts_of(ctype, body):
    """(file name, data) of the part named "file" in a multipart body, or None."""
    boundary = None
    for item in ctype.split(";"):
        k, _, v = item.strip().partition("=")
        if k.lower() == "boundary":
            boundary = v.strip('"')
    if not boundary:
        return None
    for chunk in body.split(b"--" + boundary.encode())[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk.partition(b"\r\n\r\n")
        head = head.decode("utf-8", "replace")
        if 'name="file"' not in head:
            continue
        name = None
        for item in head.split(";"):
            k, _, v = item.strip().partition("=")
            if k == "filename":
                name = v.split("\r\n")[0].strip('"')
        return name, data[:-2] if data.endswith(b"\r\n") else data
    return None


class Handler(fakeserver.Handler):
    protocol_version = "HTTP/1.1"

    def parse(self):
        url = urllib.parse.urlsplit(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        return url.path, query

    def do_GET(self):
        path, query = self.parse()
        if path == "/_control/calls":
            with LOCK:
                return self.send_json(200, CALLS)
        with LOCK:
            CALLS.append(["GET", path, query, None, time.time()])
        if path != "/rest/2.0/xpan/file" or query.get("method") != "search":
            return self.send_json(404, {"errno": 2, "errMsg": "no such api"})
        if query.get("access_token") != TOKEN[0]:
            return self.send_json(200, {"errno": -6, "errMsg": "invalid token", "list": []})
        with LOCK:
            if SEARCH_ERRNO:
                no, msg = SEARCH_ERRNO.pop(0)
                return self.send_json(200, {"errno": no, "errMsg": msg, "list": []})
        folder = disk(query.get("dir", "/"))
        key = query.get("key", "")
        found = []
        if folder and os.path.isdir(folder):
            found = [entry(folder, n) for n in sorted(os.listdir(folder)) if key in n]
        self.send_json(200, {"errno": 0, "errMsg": "", "list": found})

    def do_POST(self):
        path, query = self.parse()
        body = self.read_body()
        if path.startswith("/_control/"):
            with LOCK:
                if path == "/_control/search-errno":
                    SEARCH_ERRNO.extend([(int(query["errno"]), query.get("msg", ""))] *
                                        int(query.get("count", "1")))
                elif path == "/_control/upload-status":
                    UPLOAD_STATUS[query["match"]] = int(query["status"])
            return self.send_json(200, {})
        part = parts_of(self.headers.get("Content-Type", ""), body)
        with LOCK:
            CALLS.append(["POST", path, query, part[0] if part else None, time.time()])
        if path != "/rest/2.0/pcs/file" or query.get("method") != "upload":
            return self.send_json(404, {"errno": 2, "errMsg": "no such api"})
        if query.get("access_token") != TOKEN[0]:
            return self.send_json(403, {"errno": -6, "errMsg": "invalid token"})
        target = query.get("path", "")
        with LOCK:
            for match, status in UPLOAD_STATUS.items():
                if match in target:
                    # A refusal whose body still claims success.
                    return self.send_json(status, {"errno": 0, "path": target})
        where = disk(target)
        if part is None or where is None or query.get("ondup") != "overwrite":
            return self.send_json(400, {"errno": 31023, "errMsg": "param error"})
        os.makedirs(os.path.dirname(where), exist_ok=True)
        with open(where, "wb") as f:
            f.write(part[1])
        self.send_json(200, {"errno": 0, "path": target, "size": len(part[1])})


def main():
    fakeserver.options({"--root": lambda v: ROOT.__setitem__(0, v),
                        "--token": lambda v: TOKEN.__setitem__(0, v)})
    if not ROOT[0]:
        raise SystemExit("--root is needed")
    fakeserver.serve(Handler)


if __name__ == "__main__":
    main()

"""Every route the route tables keep to administrators, called by a signed-in user who is
not one: each answers its refusal and nothing stored changes. The rows come from the
tables themselves, so a new administrators' route is covered by being added there."""

import json
import os
import re
import sqlite3
import urllib.parse

from browser import ServiceClass, account

ROUTE_TABLES = os.path.join(os.path.dirname(__file__), "..", "..", "src", "web", "route_tables.cpp")
NOT_ADMIN = "没有管理员权限"
# Page-style routes show a non-administrator the user list page instead.
USER_LIST_PAGE = "<title>用户配置</title>"
ROW = re.compile(r'^\s*\{"([A-Z]+)", "([^"]+)", "(\w+)", \d+, kAdmin')
BLOCK = re.compile(r"^constexpr RouteEntry (k\w+)\[\] = \{")


def admin_routes():
    """(method, path) of every administrators' row, API rows under their prefix."""
    rows, block = [], None
    with open(ROUTE_TABLES, encoding="utf-8") as f:
        for line in f:
            m = BLOCK.match(line)
            if m:
                block = m.group(1)
                continue
            m = ROW.match(line)
            if not m or block is None:
                continue
            method, path, _ = m.groups()
            if block != "kPages" and not path.startswith("/api/"):
                path = "/api/qv/v1" + path
            # A catch-all asks for the JSON form ("/api").
            path = re.sub(r"/\*\w+$", "/api", path)
            rows.append((method, path))
    return rows


def snapshot(home):
    """What a refused call must leave as it was: the configuration file and every table."""
    with open(home.file("conf", "qvhub.cfg"), "rb") as f:
        cfg = f.read()
    db = sqlite3.connect(f"file:{home.file('conf', 'qvhub-config.db')}?mode=ro", uri=True)
    try:
        dump = "\n".join(db.iterdump())
    finally:
        db.close()
    return cfg, dump


class AdminRoutesCase(ServiceClass):
    accounts = [account("admin", "Adm1n!pass", localFilePath="/"),
                account("carol", "car0l-pw", localFileSwitch=True, fileMgmtSwitch=True,
                        webdavSwitch=True)]

    def test_table_has_the_known_rows(self):
        routes = admin_routes()
        # The parse itself: a change of the table's layout must not empty this test.
        self.assertGreater(len(routes), 250)
        for row in (("GET", "/restart-proccess"), ("POST", "/add-userinfo"),
                    ("GET", "/download-config-file"), ("POST", "/api/qv/v1/update-web-config")):
            self.assertIn(row, routes)

    def test_a_user_without_administrator_rights_is_refused_everywhere(self):
        carol = self.signed_in("carol", "car0l-pw")
        before = snapshot(self.home)
        form = {"username": "carol", "isAdmin": "yes", "name": "x", "path": "/", "port": "1",
                "status": "on", "id": "1"}
        wrong = []
        for method, path in admin_routes():
            if method == "GET":
                status, _, body = carol.request(path + "?" + urllib.parse.urlencode(form))
            elif method == "DELETE":
                status, _, body = carol.request(path + "?" + urllib.parse.urlencode(form),
                                                "-X", "DELETE")
            else:
                args = ["-X", method]
                for k, v in form.items():
                    args += ["--data-urlencode", f"{k}={v}"]
                status, _, body = carol.request(path, *args)
            if status == 200 and USER_LIST_PAGE in body:
                continue
            try:
                answer = json.loads(body)
            except ValueError:
                answer = None
            if status != 200 or not isinstance(answer, dict) or \
                    answer.get("errMsg") != NOT_ADMIN or answer.get("errCode") not in (1, 1010):
                wrong.append((method, path, status, body[:300]))
        self.maxDiff = None
        self.assertEqual(wrong, [])
        self.assertEqual(snapshot(self.home), before)
        # Still the same service, still signed in as the plain user.
        me = carol.json("/api/qv/v1/get-currentUser")
        self.assertEqual(me["username"], "carol", me)

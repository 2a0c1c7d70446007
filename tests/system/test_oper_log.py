import html
import re
import time

from browser import ServiceClass, account

ADMIN, ALICE = "Adm1n!pass", "al1ce-pw"
SEEDED = 100


def page_view(body):
    """What the log page shows: count, rows, page buttons and the pager's links."""
    def link(cls):
        m = re.search(rf'<a class="{cls}( disabled)?" href="/log\?page=([^"]*)"', body)
        return None if m is None else (html.unescape(m.group(2)), m.group(1) is None)
    rows = re.findall(r'<td class="level">(.*?)</td><td class="time">(.*?)</td>'
                      r'<td class="user">(.*?)</td><td class="content">(.*?)</td>', body)
    buttons = re.findall(r'<a class="page( current)?" href="/log\?page=[^"]*">([^<]*)</a>', body)
    return {
        "count": int(re.search(r'class="count">日志列表\(总数:(\d+)\)<', body).group(1)),
        "rows": [tuple(html.unescape(v) for v in r) for r in rows],
        "buttons": [b for _, b in buttons],
        "current": [b for cur, b in buttons if cur],
        "prev": link("prev"),
        "next": link("next"),
        "first": link("first"),
        "last": link("last"),
    }


class OperationLogViewTest(ServiceClass):
    accounts = [account("admin", ADMIN, localFilePath="/"), account("alice", ALICE)]

    @classmethod
    def prepare(cls):
        now = cls.seeded_at = int(time.time())
        cls.home.write_json("conf/userlog.data", [
            {"Level": i % 4, "Time": now - 1000 + i, "Username": f"user{i}",
             "Content": f"entry <{i}>"} for i in range(SEEDED)])

    def view(self, browser, query=""):
        status, _, body = browser.get("/log" + query)
        self.assertEqual(status, 200)
        return page_view(body)

    def test_pages_of_fifteen_newest_first_with_their_buttons(self):
        admin = self.signed_in("admin", ADMIN)
        first = self.view(admin)
        n = first["count"]
        self.assertGreaterEqual(n, SEEDED)
        last = n // 15 + 1
        self.assertEqual(last, 7, "the seeded log and the start's entries give seven pages")
        first5 = ["1", "2", "3", "4", "5"]
        last5 = [str(i) for i in range(last - 4, last + 1)]
        s = str
        # query, buttons, current, prev (target, active), next (target, active), rows
        cases = [
            ("", first5, ["1"], ("1", False), ("2", True), 15),
            ("?page=1", first5, ["1"], ("1", False), ("2", True), 15),
            ("?page=4", first5, ["4"], ("3", True), ("5", True), 15),
            (f"?page={last - 2}", last5, [s(last - 2)], (s(last - 3), True), (s(last - 1), True),
             15),
            (f"?page={last - 1}", last5, [s(last - 1)], (s(last - 2), True), (s(last), True), 15),
            (f"?page={last}", last5, [s(last)], (s(last - 1), True), (s(last), False),
             n - (last - 1) * 15),
            (f"?page={last + 2}", first5, [], (s(last + 1), True), (s(last + 3), True), 0),
            ("?page=abc", first5, [], ("1", True), ("2", True), 15),
            ("?page=01", first5, [], ("1", True), ("2", True), 15),
            ("?page=9223372036854775807", first5, [], ("9223372036854775806", True),
             ("9223372036854775808", True), 0),
            ("?page=99999999999999999999", first5, [], ("1", True), ("2", True), 15),
        ]
        for query, buttons, current, prev, nxt, rows in cases:
            with self.subTest(query=query):
                v = self.view(admin, query)
                self.assertEqual(v["count"], n)
                self.assertEqual(v["buttons"], buttons)
                self.assertEqual(v["current"], current)
                self.assertEqual(v["prev"], prev)
                self.assertEqual(v["next"], nxt)
                self.assertEqual(v["first"], ("1", True))
                self.assertEqual(v["last"], (s(last), True))
                self.assertEqual(len(v["rows"]), rows)

    def test_rows_carry_level_names_local_times_and_texts_as_stored(self):
        admin = self.signed_in("admin", ADMIN)
        n = self.view(admin)["count"]
        last = (n - 1) // 15 + 1
        rows = self.view(admin, f"?page={last - 1}")["rows"] + self.view(
            admin, f"?page={last}")["rows"]
        oldest = rows[-5:]
        want = [(["DEBUG", "INFO", "WARN", "ERROR"][i % 4],
                 time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(self.seeded_at - 1000 + i)),
                 f"user{i}", f"entry <{i}>") for i in range(4, -1, -1)]
        self.assertEqual(oldest, want)

    def test_refusals(self):
        status, _, body = self.browser().get("/log")
        self.assertEqual(status, 200)
        self.assertNotIn('class="count"', body)  # the sign-in page instead
        alice = self.signed_in("alice", ALICE)
        self.assertEqual(alice.json("/log"), {"errCode": 1010, "errMsg": "没有管理员权限"})

    def test_an_upgrade_refuses_a_renamed_program_folder(self):
        admin = self.signed_in("admin", ADMIN)
        self.assertEqual(admin.json("/upgrade-qvhubFile"),
                         {"errCode": 1, "errMsg": "The directory is modified. The default is qvhub"})
        self.assertEqual(self.browser().json("/upgrade-qvhubFile"),
                         {"errCode": 1, "errMsg": "未登录"})
        alice = self.signed_in("alice", ALICE)
        self.assertEqual(alice.json("/upgrade"), {"errCode": 1010, "errMsg": "没有管理员权限"})

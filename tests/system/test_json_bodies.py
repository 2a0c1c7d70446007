"""Every route that reads JSON from a request, given each key with a value of every wrong
kind: each answers as a route answers bad input (a JSON object with an errCode, never a
500 or a dropped connection) and the service stays up. One start, one table."""

import json
import os

from browser import ServiceClass, account

# Raw JSON texts, since some (1e309) are no value Python's json writes.
WRONG = ['"x"', "5", "null", "[]", "{}", "1e309", "-1", "9223372036854775808",
         "18446744073709551616", "1.5", "true", '"\\u0000"']


def json_body(browser, path, text):
    return browser.request(path, "-X", "POST", "-H", "Content-Type: application/json",
                           "--data-binary", text)


def form_field(browser, path, fields):
    args = ["-X", "POST"]
    for k, v in fields.items():
        args += ["--data-urlencode", f"{k}={v}"]
    return browser.request(path, *args)


def with_key(template, key, raw):
    """The template's text with one key's value replaced by a raw JSON text."""
    marker = "\u0001MARK\u0001"
    value = dict(template)
    value[key] = marker
    return json.dumps(value).replace(json.dumps(marker), raw)


class JsonBodiesCase(ServiceClass):
    accounts = [account("admin", "Adm1n!pass", localFilePath="/")]

    @classmethod
    def prepare(cls):
        # carol's files lie in the program folder, which exists only now.
        cls.tree = cls.home.file("tree")
        os.makedirs(os.path.join(cls.tree, "work"))
        path = os.path.join("conf", "qvhub.cfg")
        cfg = json.loads(cls.home.read(path))
        cfg["user"].append(account("carol", "car0l-pw", status=True, localFileSwitch=True,
                                   localDir=[{"dir": cls.tree, "fileName": "/tree"}],
                                   localFilePath=cls.tree))
        cls.home.write_json(path, cfg)

    def cases(self):
        """(route, who sends, send(browser, text), the texts) of every JSON reader."""
        work = os.path.join(self.tree, "work")
        upload = {"path": os.path.join(work, "a.txt"), "time": 1}
        entry = {"path": os.path.join(work, "a.txt"), "key": "k", "prevPath": work,
                 "backupPath": "", "size": 1}
        mapping = {"index": 0, "name": "m1", "protocol": "tcp", "targetIP": "127.0.0.1",
                   "targetPort": 9, "mappingPort": 0, "startStatus": False, "result": ""}
        dir_attr = {"dirContent": work, "readOnlyStr": "", "noDeleteStr": ""}

        def keyed(template):
            return [with_key(template, k, raw) for k in template for raw in WRONG]

        def whole(texts):
            return texts + WRONG

        rows = []
        for route in ("/file-exist", "/folder-exist"):
            rows.append((route, "carol", lambda b, t, r=route: json_body(b, r, t),
                         whole(keyed(upload))))
        rows.append(("/muti-file-exist", "carol",
                     lambda b, t: json_body(b, "/muti-file-exist", t),
                     whole([f"[{t}]" for t in keyed(entry)] + [f"[{w}]" for w in WRONG])))
        for route in ("/api/qv/v1/mapping", "/api/qv/v1/update-mapping"):
            rows.append((route, "admin", lambda b, t, r=route: json_body(b, r, t),
                         whole(keyed(mapping))))
        for route in ("/update-webdavUser", "/update-localFileUser"):
            rows.append((route, "admin", lambda b, t, r=route: form_field(
                b, r, {"username": "carol", "dirAttr": t}),
                whole([f"[{t}]" for t in keyed(dir_attr)] + [f"[{w}]" for w in WRONG])))
        return rows

    def test_wrong_kinds_answer_as_bad_input(self):
        who = {"admin": self.signed_in("admin", "Adm1n!pass"),
               "carol": self.signed_in("carol", "car0l-pw")}
        wrong = []
        sent = 0
        messages = {}
        for route, sender, send, texts in self.cases():
            for text in texts:
                sent += 1
                status, _, body = send(who[sender], text)
                try:
                    answer = json.loads(body)
                except ValueError:
                    answer = None
                if isinstance(answer, dict):
                    messages.setdefault(route, set()).add(answer.get("errMsg"))
                if status not in (200, 400) or not isinstance(answer, dict) or \
                        not isinstance(answer.get("errCode"), int):
                    wrong.append((route, text, status, body[:200]))
        self.assertGreater(sent, 300)
        self.maxDiff = None
        self.assertEqual(wrong, [])
        # Each route read the texts: one refusal for all would mean it never got that far.
        for route, _, _, _ in self.cases():
            self.assertGreater(len(messages.get(route, ())), 1, (route, messages.get(route)))
        self.assertIsNone(self.home.proc.poll(), self.home.output()[-2000:])
        me = who["admin"].json("/api/qv/v1/get-currentUser")
        self.assertEqual(me["username"], "admin", me)

    def test_numbers_beyond_their_field_are_bad_input(self):
        carol = self.signed_in("carol", "car0l-pw")
        work = os.path.join(self.tree, "work")
        beyond = "9223372036854775808"  # one past the largest 64-bit signed number
        rows = [
            ("/file-exist", with_key({"path": work}, "time", beyond),
             400, {"errCode": 0, "errMsg": "文件存在"}),
            ("/folder-exist", with_key({"path": work}, "time", beyond),
             400, {"errCode": 1, "errMsg": "获取参数失败"}),
            ("/muti-file-exist",
             "[" + with_key({"path": work + "/a", "key": "k", "prevPath": work}, "size",
                            beyond) + "]",
             200, {"errCode": 1, "errMsg": "解析失败"}),
            # The same within range, for contrast.
            ("/file-exist", with_key({"path": work}, "time", "9223372036854775807"),
             200, {"errCode": 0, "errMsg": "文件存在"}),
        ]
        for route, text, status, answer in rows:
            got_status, _, body = json_body(carol, route, text)
            self.assertEqual((got_status, json.loads(body)), (status, answer), (route, text))

#!/usr/bin/env python3
"""Fake Tencent Cloud DNSPod API 3.0 (records of domains) on a loopback port, plain HTTP.

Usage: dnspod.py [--key ID:KEY]
Prints "PORT\n" and serves until standard input closes. Every call is checked as the real
API does: the TC3-HMAC-SHA256 signature is recomputed from the received headers and body,
the time stamp must be within 5 minutes, "X-TC-Action" must be the signed action and the
body members must come in the order each action documents. Errors come back as
{"Response": {"Error": {"Code", "Message"}, "RequestId"}} with status 200.
A domain without records answers "ResourceNotFound.NoDataOfRecord".

Test control (no signature):
  POST /_control/records  body: {"domain": [{"RecordId", "Type", "Name", "Value"}, ...]}
  GET  /_control/state    -> {"domains": {...}, "calls": [[action, body text, error code], ...]}
"""
import hashlib
import hmac
import json
import threading
import time

import fakeserver

LOCK = threading.Lock()
KEYS = {"AKIDtest": "testkey"}
DOMAINS = {}
CALLS = []
NEXT_ID = [90000000000]  # ids beyond 32 bits, as the API gives them
ORDER = {
    "DescribeRecordList": [["Domain"], ["Domain", "Offset", "Limit"]],
    "CreateRecord": [["Domain", "RecordType", "RecordLine", "Value", "SubDomain"]],
    "ModifyRecord": [["Domain", "RecordType", "RecordLine", "Value", "RecordId", "SubDomain"]],
}


def sha256hex(b):
    return hashlib.sha256(b).hexdigest()


def hmac256(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def error(code, message):
    return {"Response": {"Error": {"Code": code, "Message": message}, "RequestId": "fake"}}


def check(headers, body):
    auth = headers.get("Authorization", "")
    action = headers.get("X-TC-Action", "")
    try:
        stamp = int(headers.get("X-TC-Timestamp", ""))
        algo, rest = auth.split(" ", 1)
        fields = dict(p.strip().split("=", 1) for p in rest.split(","))
        sid, date, service, term = fields["Credential"].split("/")
    except (ValueError, KeyError):
        return error("AuthFailure.InvalidAuthorization", "Authorization is invalid")
    if algo != "TC3-HMAC-SHA256" or service != "dnspod" or term != "tc3_request":
        return error("AuthFailure.InvalidAuthorization", "Credential is invalid")
    if headers.get("X-TC-Version") != "2021-03-23":
        return error("InvalidParameter", "bad version")
    if abs(time.time() - stamp) > 300:
        return error("AuthFailure.SignatureExpire", "Signature expired")
    if date != time.strftime("%Y-%m-%d", time.gmtime(stamp)):
        return error("AuthFailure.SignatureFailure", "credential date is not the stamp's")
    key = KEYS.get(sid)
    if key is None:
        return error("AuthFailure.SecretIdNotFound", "The SecretId is not found")
    signed = fields.get("SignedHeaders", "").split(";")
    if "x-tc-action" not in signed or "host" not in signed:
        return error("AuthFailure.SignatureFailure", "x-tc-action and host must be signed")
    canon_headers = "".join(f"{h}:{headers.get(h, '').strip() if h != 'x-tc-action' else action.lower()}\n"
                            for h in signed)
    canonical = "\n".join(["POST", "/", "", canon_headers, ";".join(signed), sha256hex(body)])
    scope = f"{date}/dnspod/tc3_request"
    to_sign = f"TC3-HMAC-SHA256\n{stamp}\n{scope}\n{sha256hex(canonical.encode())}"
    k = hmac256(("TC3" + key).encode(), date)
    k = hmac256(k, "dnspod")
    k = hmac256(k, "tc3_request")
    if hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest() != fields.get("Signature"):
        return error("AuthFailure.SignatureFailure", "The provided credentials could not be validated.")
    return None


def act(action, body):
    try:
        pairs = json.loads(body, object_pairs_hook=lambda p: p)
    except ValueError:
        return error("InvalidParameter", "body is not JSON")
    if action not in ORDER:
        return error("InvalidAction", action)
    if [k for k, _ in pairs] not in ORDER[action]:
        return error("InvalidParameter", "members out of order")
    p = dict(pairs)
    if action != "DescribeRecordList" and p["RecordLine"] != "默认":
        return error("InvalidParameterValue.RecordLineInvalid", "bad line")
    records = DOMAINS.get(p["Domain"], [])
    if action == "DescribeRecordList":
        if not records:
            return error("ResourceNotFound.NoDataOfRecord", "记录列表为空。")
        off, lim = p.get("Offset", 0), p.get("Limit", 100)
        return {"Response": {"RecordCountInfo": {"TotalCount": len(records),
                                                 "ListCount": len(records[off:off + lim])},
                             "RecordList": records[off:off + lim], "RequestId": "fake"}}
    if action == "CreateRecord":
        NEXT_ID[0] += 1
        DOMAINS.setdefault(p["Domain"], []).append(
            {"RecordId": NEXT_ID[0], "Type": p["RecordType"], "Name": p["SubDomain"],
             "Value": p["Value"], "TTL": 600, "Status": "ENABLE"})
        return {"Response": {"RecordId": NEXT_ID[0], "RequestId": "fake"}}
    for r in records:
        if r["RecordId"] == p["RecordId"]:
            r.update(Type=p["RecordType"], Name=p["SubDomain"], Value=p["Value"])
            return {"Response": {"RecordId": r["RecordId"], "RequestId": "fake"}}
    return error("InvalidParameter.RecordIdInvalid", "记录编号错误。")


class Handler(fakeserver.Handler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with LOCK:
            self.send_json(200, {"domains": DOMAINS, "calls": CALLS})

    def do_POST(self):
        body = self.read_body()
        with LOCK:
            if self.path == "/_control/records":
                DOMAINS.clear()
                DOMAINS.update(json.loads(body))
                CALLS[:] = []
                return self.send_json(200, {})
            action = self.headers.get("X-TC-Action", "")
            headers = {k.lower(): v for k, v in self.headers.items()}
            headers.update({"Authorization": self.headers.get("Authorization", ""),
                            "X-TC-Action": action,
                            "X-TC-Timestamp": self.headers.get("X-TC-Timestamp", ""),
                            "X-TC-Version": self.headers.get("X-TC-Version", "")})
            answer = check(headers, body) or act(action, body.decode())
            err = answer["Response"].get("Error", {}).get("Code", "")
            CALLS.append([action, body.decode(), err])
            self.send_json(200, answer)


def main():
    fakeserver.options({"--key": fakeserver.into(KEYS)})
    fakeserver.serve(Handler)


if __name__ == "__main__":
    main()

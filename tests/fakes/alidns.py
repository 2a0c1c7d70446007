#!/usr/bin/env python3
"""Fake AliDNS RPC API on a loopback port (plain HTTP, or HTTPS with --tls DIR).

Usage: alidns.py [--tls DIR] [--key ID:SECRET] [--page-limit N]
Prints "PORT\n" and serves until standard input closes. Every call is checked as the
real API does: the signature (HMAC-SHA1 over the sorted query, keyed with SECRET + "&")
is recomputed, a time stamp more than 15 minutes off is refused, a nonce may be used
once. Errors come back as JSON {"RequestId", "HostId", "Code", "Message", "Recommend"}.

Test control (no signature):
  POST /_control/records  body: JSON list of {"DomainName","RR","Type","Value","Status"}
  GET  /_control/state    -> {"records": [...], "calls": [[Action, params], ...]}
"""
import base64
import datetime
import hashlib
import hmac
import json
import threading
import urllib.parse

import fakeserver

LOCK = threading.Lock()
KEYS = {"testid": "testsecret"}
RECORDS = []
CALLS = []
NONCES = set()
NEXT_ID = [1000]
PAGE_LIMIT = [500]


def quote(s):
    return urllib.parse.quote(s, safe="-_.~")


def signature(params, secret):
    canon = "&".join(f"{quote(k)}={quote(v)}" for k, v in sorted(params.items()))
    to_sign = "GET&%2F&" + quote(canon)
    mac = hmac.new((secret + "&").encode(), to_sign.encode(), hashlib.sha1).digest()
    return base64.b64encode(mac).decode()


def error(status, code, message):
    return status, {"RequestId": "fake-request", "HostId": "alidns.fake", "Code": code,
                    "Message": message, "Recommend": "https://fake/recommend"}


def check(params):
    for name in ("AccessKeyId", "Action", "Format", "SignatureMethod", "SignatureNonce",
                 "SignatureVersion", "Timestamp", "Version", "Signature"):
        if name not in params:
            return error(400, "MissingParameter", f"{name} is mandatory")
    if params["Version"] != "2015-01-09" or params["SignatureMethod"] != "HMAC-SHA1" \
            or params["SignatureVersion"] != "1.0" or params["Format"] != "JSON":
        return error(400, "InvalidParameter", "unexpected protocol values")
    secret = KEYS.get(params["AccessKeyId"])
    if secret is None:
        return error(404, "InvalidAccessKeyId.NotFound", "Specified access key is not found.")
    given = params.pop("Signature")
    if signature(params, secret) != given:
        return error(400, "SignatureDoesNotMatch", "Specified signature is not matched.")
    try:
        stamp = datetime.datetime.strptime(params["Timestamp"], "%Y-%m-%dT%H:%M:%SZ")
    except ValueError:
        return error(400, "InvalidTimeStamp.Format", "bad time stamp")
    now = datetime.datetime.utcnow()
    if abs((now - stamp).total_seconds()) > 15 * 60:
        return error(400, "InvalidTimeStamp.Expired", "Specified time stamp or date is expired.")
    if params["SignatureNonce"] in NONCES:
        return error(400, "SignatureNonceUsed", "Specified signature nonce was used already.")
    NONCES.add(params["SignatureNonce"])
    return None


def act(p):
    action = p["Action"]
    if action == "DescribeDomainRecords":
        domain = p.get("DomainName", "")
        mine = [r for r in RECORDS if r["DomainName"] == domain]
        size = min(int(p.get("PageSize", "20")), PAGE_LIMIT[0])
        number = int(p.get("PageNumber", "1"))
        page = mine[(number - 1) * size: number * size]
        return 200, {"RequestId": "fake", "TotalCount": len(mine), "PageSize": size,
                     "PageNumber": number, "DomainRecords": {"Record": page}}
    if action == "AddDomainRecord":
        for r in RECORDS:
            if (r["DomainName"], r["RR"], r["Type"], r["Value"]) == \
                    (p["DomainName"], p["RR"], p["Type"], p["Value"]):
                return error(400, "DomainRecordDuplicate", "The DNS record already exists.")
        NEXT_ID[0] += 1
        rid = str(NEXT_ID[0])
        RECORDS.append({"DomainName": p["DomainName"], "RR": p["RR"], "Type": p["Type"],
                        "Value": p["Value"], "RecordId": rid, "Status": "ENABLE"})
        return 200, {"RequestId": "fake", "RecordId": rid}
    if action == "UpdateDomainRecord":
        for r in RECORDS:
            if r["RecordId"] == p.get("RecordId"):
                r.update(RR=p["RR"], Type=p["Type"], Value=p["Value"])
                return 200, {"RequestId": "fake", "RecordId": r["RecordId"]}
        return error(400, "DomainRecordNotBelongToUser", "The record does not exist.")
    if action == "DeleteSubDomainRecords":
        before = len(RECORDS)
        RECORDS[:] = [r for r in RECORDS if not (r["DomainName"] == p["DomainName"] and
                                                 r["RR"] == p["RR"] and
                                                 r["Type"] == p.get("Type", r["Type"]))]
        return 200, {"RequestId": "fake", "RR": p["RR"], "TotalCount": before - len(RECORDS)}
    return error(400, "InvalidAction", action)


class Handler(fakeserver.Handler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        with LOCK:
            if url.path == "/_control/state":
                return self.send_json(200, {"records": RECORDS, "calls": CALLS})
            params = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            refused = check(params)
            CALLS.append([params.get("Action", ""), params, refused[1]["Code"] if refused else ""])
            if refused:
                return self.send_json(*refused)
            self.send_json(*act(params))

    def do_POST(self):
        body = self.read_body()
        with LOCK:
            if self.path == "/_control/records":
                RECORDS[:] = []
                for r in json.loads(body):
                    NEXT_ID[0] += 1
                    RECORDS.append({"RecordId": str(NEXT_ID[0]), "Status": "ENABLE", **r})
                CALLS[:] = []
                return self.send_json(200, {"records": RECORDS})
        self.send_json(404, {})


def main():
    tls_dir = []
    fakeserver.options({"--tls": tls_dir.append, "--key": fakeserver.into(KEYS),
                        "--page-limit": lambda v: PAGE_LIMIT.__setitem__(0, int(v))})
    cert = None
    if tls_dir:
        from echo_https import make_certs
        cert = make_certs(tls_dir[0])
    fakeserver.serve(Handler, cert)


if __name__ == "__main__":
    main()

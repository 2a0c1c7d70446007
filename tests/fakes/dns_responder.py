#!/usr/bin/env python3
"""Fake recursive resolver: answers A queries on a loopback UDP port.

Usage: dns_responder.py   (prints "PORT\n" on standard output)
Names (case as sent):
  two.test.      CNAME, then A 192.0.2.1 and A 192.0.2.2
  one.test.      A 192.0.2.9
  none.test.     no answer records
  aaaa.test.     only an AAAA record
  stale.test.    first a reply with another id, then A 192.0.2.3
  short.test.    a reply cut off inside its answer
  loop.test.     an answer whose name is a pointer to itself, then A 192.0.2.4
  badlen.test.   an A record with 5 bytes of data
  silent.test.   no reply at all
"""
import socket
import struct
import sys
import threading


def question(packet):
    i, labels = 12, []
    while packet[i]:
        n = packet[i]
        labels.append(packet[i + 1:i + 1 + n].decode())
        i += 1 + n
    return ".".join(labels) + ".", packet[12:i + 5]


def record(name_ptr, rtype, data):
    return name_ptr + struct.pack(">HHIH", rtype, 1, 60, len(data)) + data


def reply(qid, q, answers):
    header = struct.pack(">HHHHHH", qid, 0x8180, 1, len(answers), 0, 0)
    return header + q + b"".join(answers)


def answer(packet):
    qid = struct.unpack(">H", packet[:2])[0]
    name, q = question(packet)
    ptr = b"\xc0\x0c"  # the question's name
    a = lambda ip: record(ptr, 1, socket.inet_aton(ip))
    if name == "two.test.":
        target = b"\x03www\x04test\x00"
        return [reply(qid, q, [record(ptr, 5, target), a("192.0.2.1"), a("192.0.2.2")])]
    if name == "one.test.":
        return [reply(qid, q, [a("192.0.2.9")])]
    if name == "none.test.":
        return [reply(qid, q, [])]
    if name == "aaaa.test.":
        return [reply(qid, q, [record(ptr, 28, socket.inet_pton(socket.AF_INET6, "2001:db8::1"))])]
    if name == "stale.test.":
        return [reply(qid ^ 0xFFFF, q, [a("198.51.100.1")]), reply(qid, q, [a("192.0.2.3")])]
    if name == "short.test.":
        return [reply(qid, q, [a("192.0.2.5")])[:-3]]
    if name == "loop.test.":
        self_ptr = 12 + len(q)
        loop = struct.pack(">H", 0xC000 | self_ptr)
        return [reply(qid, q, [record(loop, 1, socket.inet_aton("192.0.2.4"))])]
    if name == "badlen.test.":
        return [reply(qid, q, [record(ptr, 1, b"\x01\x02\x03\x04\x05")])]
    return []  # silent.test. and anything else


def main():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print(sock.getsockname()[1], flush=True)

    def serve():
        while True:
            packet, peer = sock.recvfrom(4096)
            try:
                for out in answer(packet):
                    sock.sendto(out, peer)
            except Exception as e:  # a fake must not die on a query it did not expect
                print("dns fake:", e, file=sys.stderr)

    threading.Thread(target=serve, daemon=True).start()
    sys.stdin.read()  # ends when the test closes our standard input


if __name__ == "__main__":
    main()

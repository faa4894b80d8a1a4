#!/usr/bin/python3
"""A name server on UDP port 53 of a loopback address of its own choice.

usage: dns_stub.py NAME@DELAY=ADDRESS,... ...

Binds the first free 127.0.0.N:53 (N from 2 to 250, in a random order) and
prints "listening 127.0.0.N". Each NAME is answered after DELAY seconds
("never": not at all) with its IPv4 addresses for an A query and its IPv6
ones for an AAAA query (none of that family: an empty answer). Any other name
is answered at once as unknown. Each query prints one line "query NAME TYPE".
"""
import random
import socket
import struct
import sys
import threading

A, AAAA = 1, 28
TABLE = {}
for arg in sys.argv[1:]:
    entry, _, addresses = arg.partition("=")
    name, _, delay = entry.partition("@")
    TABLE[name.lower()] = (None if delay == "never" else float(delay or 0),
                           [a for a in addresses.split(",") if a])


def bind():
    candidates = list(range(2, 251))
    random.shuffle(candidates)
    for n in candidates:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind(("127.0.0.%d" % n, 53))
            return sock, "127.0.0.%d" % n
        except OSError:
            sock.close()
    raise SystemExit("no loopback address with a free port 53")


def question(query):
    labels, at = [], 12
    while query[at]:
        length = query[at]
        labels.append(query[at + 1:at + 1 + length].decode("ascii", "replace"))
        at += 1 + length
    qtype = struct.unpack("!H", query[at + 1:at + 3])[0]
    return ".".join(labels).lower(), qtype, at + 5


def answer(query, name, qtype, end):
    records = []
    known = name in TABLE
    for address in (TABLE[name][1] if known else []):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        if (family == socket.AF_INET6) != (qtype == AAAA):
            continue
        data = socket.inet_pton(family, address)
        records.append(struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(data)) + data)
    flags = 0x8180 if known else 0x8183
    header = struct.pack("!HHHHHH", struct.unpack("!H", query[:2])[0], flags, 1, len(records), 0, 0)
    return header + query[12:end] + b"".join(records)


def main():
    sock, address = bind()
    print("listening " + address, flush=True)
    while True:
        query, peer = sock.recvfrom(512)
        try:
            name, qtype, end = question(query)
        except (IndexError, struct.error):
            continue
        print("query %s %s" % (name, {A: "A", AAAA: "AAAA"}.get(qtype, qtype)), flush=True)
        delay = TABLE[name][0] if name in TABLE else 0
        if delay is None:
            continue
        reply = answer(query, name, qtype, end)
        threading.Timer(delay, sock.sendto, (reply, peer)).start()


main()

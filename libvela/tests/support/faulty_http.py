#!/usr/bin/python3
"""HTTP peer that misbehaves in one way, for the client's robustness tests.

usage: faulty_http.py PORT MODE

MODE: silent      read the request, never answer (the connection stays open; a TLS
                  client's hello is read and never answered)
      trickle     200 without a length, then one byte every 2 s
      steady      200 without a length, then 512 bytes every 5 s, 7 times, close
      endless     200 without a length, data until the client goes away
      overlong    "Content-Length: 1000", then 100000 bytes; the connection stays open
      large       200 without a length, 65 MiB, close
      chunked     a chunked body of 3 x 1000 bytes and its last chunk, then close
      cutbetween  the same without the last chunk, then close
      cutinside   the same, closed in the middle of the third chunk
      trickleheaders  a status line, then header bytes, one every 0.5 s
      cuthead     a status line and half a header line, then close
      trailer     a chunked body of 1000 bytes with a 200-byte trailer field, then close
      trailerflood  the same with 16 MiB of trailer fields
      garbage     200 "audio/mpeg" without a length, then random bytes, 16 KiB a second,
                  until the client goes away
      queuefull   no HTTP at all: listen with a backlog of 0, fill the accept queue
                  with our own connections and never accept, so that a client's
                  TCP connect is never answered
      slowredirect  302 to /landed with a 100000-byte body trickled one byte every 2 s
                  for 40 s; /landed answers 200 "landed"
Every body byte is b"x" but for garbage. Each connection prints one line "connection".
"""
import os
import socketserver
import sys
import time

from full_accept_queue import hold_full_accept_queue

PORT, MODE = int(sys.argv[1]), sys.argv[2]
CHUNK = b"3e8\r\n" + b"x" * 1000 + b"\r\n"


class Handler(socketserver.StreamRequestHandler):
    def send(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def hold(self):
        # Keeps the connection open until the client closes it.
        while self.rfile.read(1):
            pass

    def handle(self):
        print("connection", flush=True)
        self.request_line = self.rfile.readline()
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        try:
            getattr(self, MODE)()
        except OSError:
            pass

    def silent(self):
        self.hold()

    def trickle(self):
        self.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        while True:
            self.send(b"x")
            time.sleep(2)

    def steady(self):
        self.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        for _ in range(7):
            self.send(b"x" * 512)
            time.sleep(5)

    def endless(self):
        self.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        while True:
            self.send(b"x" * 65536)

    def large(self):
        self.send(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        for _ in range(65 * 16):
            self.send(b"x" * 65536)

    def overlong(self):
        self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 100000)
        self.hold()

    def chunked(self):
        self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + CHUNK * 3
                  + b"0\r\n\r\n")

    def cutbetween(self):
        self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + CHUNK * 3)

    def cutinside(self):
        self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + CHUNK * 2
                  + CHUNK[:500])

    def trailer(self):
        self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + CHUNK
                  + b"0\r\nX-Trailer: " + b"t" * 187 + b"\r\n\r\n")

    def trailerflood(self):
        self.send(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + CHUNK + b"0\r\n")
        field = b"X-Pad: " + b"p" * 1015 + b"\r\n"
        for _ in range(16 * 1024):
            self.send(field)
        self.send(b"\r\n")

    def slowredirect(self):
        if self.request_line.startswith(b"GET /landed "):
            self.send(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nlanded")
            return
        self.send(b"HTTP/1.1 302 Found\r\nLocation: /landed\r\nContent-Length: 100000\r\n\r\n")
        for _ in range(20):
            self.send(b"x")
            time.sleep(2)

    def garbage(self):
        self.send(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nConnection: close\r\n\r\n")
        while True:
            self.send(os.urandom(1638))
            time.sleep(0.1)

    def cuthead(self):
        self.send(b"HTTP/1.1 200 OK\r\nContent-Ty")

    def trickleheaders(self):
        self.send(b"HTTP/1.1 200 OK\r\n")
        while True:
            self.send(b"X")
            time.sleep(0.5)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


if MODE == "queuefull":
    hold_full_accept_queue(PORT, lambda: print("connection", flush=True))
with Server(("127.0.0.1", PORT), Handler) as server:
    server.serve_forever()

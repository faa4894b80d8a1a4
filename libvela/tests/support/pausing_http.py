#!/usr/bin/python3
"""HTTP peer for playback tests: answers every GET with one file, sending its
first bytes at once, then pausing, then the rest, and closing.

usage: pausing_http.py PORT FILE FIRST_BYTES PAUSE_SECONDS
"""
import socketserver
import sys
import time

PORT, PATH, FIRST, PAUSE = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        with open(PATH, "rb") as f:
            body = f.read()
        self.wfile.write(b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n")
        self.wfile.write(body[:FIRST])
        self.wfile.flush()
        time.sleep(PAUSE)
        self.wfile.write(body[FIRST:])
        self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


with Server(("127.0.0.1", PORT), Handler) as server:
    server.serve_forever()

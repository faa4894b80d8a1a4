#!/usr/bin/python3
"""HTTP peer for the source probe tests: answers what a routes file says.

Usage: probe_http_server.py PORT ROUTES_JSON REQUEST_LOG [HOST]

The routes file is read on every request, so a test changes answers by
rewriting it. Each route (by request path) may hold:
  status    HTTP status (default 200)
  type      Content-Type; absent means no Content-Type header at all
  body      text of the body
  location  Location header
  auth      "user:password" required as Basic authentication (else 401)
  endless   "lines" (100-byte lines), "oneline" (one line without end) or
            "bytes" (binary data), sent until the client goes away
  stall     "before" (no answer at all) or "after" (the headers, no body
            byte), held until the client goes away
  cut       "length" (a Content-Length 1000 bytes past the body) or
            "chunked" (one chunk announced 1000 bytes longer than sent):
            the body, then the connection closes ("hold" seconds later)
  trickle   true: 1 KiB every 50 ms until the client goes away
Every request's path and headers go to REQUEST_LOG as one JSON line, with
"raw": the request line and header lines as they came (latin-1).
"""
import base64
import json
import select
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class RecordingReader:
    """The request stream, keeping the lines read since the last take()."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = bytearray()

    def readline(self, *args):
        line = self.stream.readline(*args)
        self.lines += line
        return line

    def take(self):
        lines = bytes(self.lines)
        self.lines.clear()
        return lines

    def __getattr__(self, name):
        return getattr(self.stream, name)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        BaseHTTPRequestHandler.setup(self)
        self.rfile = RecordingReader(self.rfile)

    def log_message(self, *args):
        pass

    def do_GET(self):
        raw = self.rfile.take().decode("latin-1")
        with open(sys.argv[3], "a") as log:
            log.write(json.dumps({"path": self.path, "headers": dict(self.headers.items()), "raw": raw}) + "\n")
        with open(sys.argv[2]) as f:
            routes = json.load(f)
        route = routes.get(self.path.split("?")[0])
        if route is None:
            return self.answer(404, {"type": "text/plain", "body": "not found"})
        auth = route.get("auth")
        if auth:
            expected = "Basic " + base64.b64encode(auth.encode()).decode()
            if self.headers.get("Authorization") != expected:
                return self.answer(401, {"type": "text/plain", "body": "who?"},
                                   {"WWW-Authenticate": 'Basic realm="probe"'})
        if route.get("stall") == "before":
            return self.hold()
        self.answer(route.get("status", 200), route)

    def hold(self):
        """Sends nothing more and returns once the client has gone away."""
        self.close_connection = True
        try:
            while True:
                readable, _, _ = select.select([self.connection], [], [], 1.0)
                if readable and not self.connection.recv(1024):
                    return
        except OSError:
            return

    def answer(self, status, route, extra=None):
        self.send_response(status)
        if "type" in route:
            self.send_header("Content-Type", route["type"])
        if "location" in route:
            self.send_header("Location", route["location"])
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        if route.get("stall") == "after":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            return self.hold()
        cut = route.get("cut")
        if cut:
            return self.send_cut(cut, route.get("body", "").encode(), route.get("hold", 0))
        if route.get("trickle"):
            return self.send_trickle()
        endless = route.get("endless")
        if endless:
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = {"lines": ("http://h/" + "x" * 90 + "\n") * 655,
                     "oneline": "z" * 65536,
                     "bytes": "\xff\xfb\x90\x00" * 16384}[endless].encode("latin-1")
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        body = route.get("body", "").encode()
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_cut(self, cut, body, hold):
        self.close_connection = True
        if cut == "length":
            self.send_header("Content-Length", str(len(body) + 1000))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"%x\r\n" % (len(body) + 1000) + body)
        self.wfile.flush()
        time.sleep(hold)

    def send_trickle(self):
        self.close_connection = True
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            while True:
                self.wfile.write(b"t" * 1024)
                self.wfile.flush()
                time.sleep(0.05)
        except OSError:
            return


ThreadingHTTPServer.daemon_threads = True
HOST = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
ThreadingHTTPServer((HOST, int(sys.argv[1])), Handler).serve_forever()

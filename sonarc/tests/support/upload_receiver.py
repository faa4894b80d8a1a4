#!/usr/bin/python3
"""HTTP peer that takes uploads, for the diagnostics tests.

usage: upload_receiver.py PORT FOLDER

Each request's body goes to FOLDER/upload-N.body, and one JSON line to
FOLDER/uploads.jsonl: {"method", "path", "headers" (names in lower case),
"body" (the body file), "time" (seconds since the epoch, when the request
arrived)}. Answers 200, or 500 while FOLDER/answer-500 exists; while
FOLDER/hold exists it takes the body and never answers (the connection
stays open until the client closes it).
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT, FOLDER = int(sys.argv[1]), sys.argv[2]
LOCK = threading.Lock()
COUNT = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def take(self):
        arrived = time.time()
        data = self.body()
        with LOCK:
            COUNT[0] += 1
            body_file = os.path.join(FOLDER, "upload-%d.body" % COUNT[0])
            with open(body_file, "wb") as out:
                out.write(data)
            record = {"method": self.command, "path": self.path, "body": body_file, "time": arrived,
                      "headers": {name.lower(): value for name, value in self.headers.items()}}
            with open(os.path.join(FOLDER, "uploads.jsonl"), "a") as out:
                out.write(json.dumps(record) + "\n")
        if os.path.exists(os.path.join(FOLDER, "hold")):
            while self.rfile.read(1):
                pass
            return
        status = 500 if os.path.exists(os.path.join(FOLDER, "answer-500")) else 200
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_PUT = take
    do_POST = take
    do_GET = take


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()

#!/usr/bin/python3
"""HTTP peer of a radio station with in-band titles: answers every GET with an
MP3 file, looped, its first BURST_SECONDS at once and then at BYTES_PER_SECOND.
A client that asks for titles ("Icy-MetaData: 1") gets "icy-metaint: 8000"
and the title in every metadata block, as some stations send it; each such
connection is logged as one line "titled connection" in LOG. A titled
connection is closed after CLOSE_SECONDS (0: never).

usage: icy_stream.py PORT MP3 BYTES_PER_SECOND BURST_SECONDS TITLE_HEX CLOSE_SECONDS LOG
TITLE_HEX: the title's bytes in hex, sent as they are (any encoding); "{n}"
in it becomes the block's number on its connection, so that every block
brings a new title.
"""
import socketserver
import sys
import time

PORT, PATH = int(sys.argv[1]), sys.argv[2]
RATE, BURST = int(sys.argv[3]), float(sys.argv[4])
TITLE = bytes.fromhex(sys.argv[5])
CLOSE_AFTER = float(sys.argv[6])
LOG = sys.argv[7]
METAINT = 8000


def metadata_block(number):
    text = b"StreamTitle='" + TITLE.replace(b"{n}", str(number).encode()) + b"';"
    blocks = (len(text) + 15) // 16
    return bytes([blocks]) + text.ljust(blocks * 16, b"\0")


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        titled = False
        while True:
            line = self.rfile.readline()
            if line in (b"\r\n", b"\n", b""):
                break
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"icy-metadata" and value.strip() == b"1":
                titled = True
        head = b"HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n"
        if titled:
            head += b"icy-metaint: %d\r\n" % METAINT
            with open(LOG, "a") as log:
                log.write("titled connection\n")
        with open(PATH, "rb") as f:
            body = f.read()
        try:
            self.wfile.write(head + b"\r\n")
            self.stream(body, titled)
        except OSError:
            pass

    def stream(self, body, titled):
        start = time.monotonic()
        sent = 0
        position = 0
        since_block = 0
        blocks = 0
        while CLOSE_AFTER <= 0 or time.monotonic() - start < CLOSE_AFTER:
            allowed = RATE * (BURST + time.monotonic() - start)
            if sent >= allowed:
                time.sleep(0.05)
                continue
            size = min(1000, len(body) - position)
            if titled:
                size = min(size, METAINT - since_block)
            self.wfile.write(body[position:position + size])
            sent += size
            position = (position + size) % len(body)
            since_block += size
            if titled and since_block == METAINT:
                blocks += 1
                self.wfile.write(metadata_block(blocks))
                since_block = 0
        self.wfile.flush()


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


with Server(("127.0.0.1", PORT), Handler) as server:
    server.serve_forever()

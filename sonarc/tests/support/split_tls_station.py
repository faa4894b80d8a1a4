#!/usr/bin/python3
"""HTTPS station whose first connection presents one certificate and every
later connection another, as a man in the middle who lets a first look pass.

usage: split_tls_station.py PORT FIRST_CERT FIRST_KEY LATER_CERT LATER_KEY FILE

Every GET is answered 200 "audio/mpeg" with the whole of FILE. Each connection
prints "connection N", "handshake failed N" when the client refused the
certificate in the handshake, and "request N" once the request head is in (a
client that refuses the certificate after the handshake sends none).
"""
import socketserver
import ssl
import sys
import threading

PORT, FIRST_CERT, FIRST_KEY, LATER_CERT, LATER_KEY, FILE = sys.argv[1:7]


def context(cert, key):
    made = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    made.load_cert_chain(cert, key)
    return made


CONTEXTS = (context(FIRST_CERT, FIRST_KEY), context(LATER_CERT, LATER_KEY))
with open(FILE, "rb") as media:
    BODY = media.read()
count_lock = threading.Lock()
count = 0


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        global count
        with count_lock:
            count += 1
            number = count
        print("connection %d" % number, flush=True)
        try:
            tls = CONTEXTS[0 if number == 1 else 1].wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            print("handshake failed %d: %s" % (number, error), flush=True)
            return
        try:
            tls.settimeout(30)
            head = b""
            while b"\r\n\r\n" not in head:
                piece = tls.recv(4096)
                if not piece:
                    return
                head += piece
            print("request %d" % number, flush=True)
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: %d\r\n"
                        b"Connection: close\r\n\r\n" % len(BODY))
            tls.sendall(BODY)
            tls.unwrap()
        except (ssl.SSLError, OSError):
            pass


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


Server(("127.0.0.1", int(PORT)), Handler).serve_forever()

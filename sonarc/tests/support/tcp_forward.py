#!/usr/bin/python3
"""Forwards every TCP connection it accepts to a port of 127.0.0.1.

usage: tcp_forward.py HOST PORT TARGET_PORT

Listens on HOST (an IPv4 or IPv6 address) and PORT, prints "listening", and
copies the bytes both ways until either side closes.
"""
import socket
import sys
import threading

HOST, PORT, TARGET = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for sock in (source, sink):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    server = socket.socket(socket.AF_INET6 if ":" in HOST else socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((HOST, PORT))
    server.listen(16)
    print("listening", flush=True)
    while True:
        client, _ = server.accept()
        try:
            upstream = socket.create_connection(("127.0.0.1", TARGET))
        except OSError:
            client.close()
            continue
        threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()


main()

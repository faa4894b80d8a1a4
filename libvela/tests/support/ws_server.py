#!/usr/bin/python3
"""Websocket peer for the tests (websockets 10.4).

usage: ws_server.py PORT MODE [PING_SECONDS | TEXT_HEX] [--tls CERT KEY CA]

MODE: echo        echo every message; "close" closes with 4000 "bye"
      ping        echo, and ping every PING_SECONDS s (ping_timeout 1)
      silent      never send anything, not even pings
      emptyclose  write a close frame without payload (88 00), then close TCP
      emptyping   send a PING without payload, print "pong" when answered, then echo
      noupgrade   accept the connection, never answer the upgrade request
      pingflood   send PINGs without pause and never read what the client sends
      stallfirst  on the first connection send "tick" every 200 ms and read nothing
                  at all; echo on every later one
      queuefull   no websocket at all: listen with a backlog of 0, fill the accept
                  queue with our own connections and never accept, so that a
                  client's TCP connect never completes
      rawhead     answer the upgrade by hand with the bytes given in hex as
                  TEXT_HEX as its reason phrase and the value of a field before
                  the upgrade's own fields; send "hello" in the same write and
                  hold the connection
With --tls the server requires a client certificate signed by CA.
Prints one line "connect <path>" per accepted connection.
"""
import asyncio
import base64
import hashlib
import socket
import ssl
import sys

import websockets

from full_accept_queue import hold_full_accept_queue


async def echo(ws):
    async for msg in ws:
        if msg == "close":
            await ws.close(code=4000, reason="bye")
            return
        await ws.send(msg)


async def emptyping(ws):
    pong = await ws.ping(b"")
    await asyncio.wait_for(pong, 1)
    print("pong", flush=True)
    await echo(ws)


async def pingflood(ws):
    # Queued, unread messages stop the server's reads: the client's sends stall.
    # Each PING carries its own payload: websockets refuses a second PING
    # whose payload is still waiting for its PONG, and would drop the client.
    sent = 0
    while True:
        sent += 1
        await ws.ping(b"flood" * 20 + str(sent).encode())


connections = 0


async def stallfirst(ws):
    global connections
    connections += 1
    if connections > 1:
        await echo(ws)
        return
    ws.transport.pause_reading()
    while True:
        await ws.send("tick")
        await asyncio.sleep(0.2)


async def silent(ws):
    await ws.wait_closed()


async def emptyclose(ws):
    ws.transport.write(b"\x88\x00")
    ws.transport.close()


def rawhead(port, text):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    held = []
    while True:
        conn, _ = listener.accept()
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                break
            request += chunk
        lines = request.split(b"\r\n")
        print("connect", lines[0].split(b" ")[1].decode(), flush=True)
        key = next(line.split(b":", 1)[1].strip() for line in lines
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        conn.sendall(b"HTTP/1.1 101 " + text + b"\r\nX-Station: " + text +
                     b"\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                     b"\r\n\r\n\x81\x05hello")
        held.append(conn)


def main():
    args = sys.argv[1:]
    if args[1:2] == ["queuefull"]:
        hold_full_accept_queue(int(args[0]))
    if args[1:2] == ["rawhead"]:
        rawhead(int(args[0]), bytes.fromhex(args[2]))
    tls = None
    if "--tls" in args:
        i = args.index("--tls")
        cert, key, ca = args[i + 1:i + 4]
        args = args[:i] + args[i + 4:]
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
        tls.load_verify_locations(ca)
        tls.verify_mode = ssl.CERT_REQUIRED
    port, mode = int(args[0]), args[1]
    serve = {"echo": echo, "ping": echo, "silent": silent, "emptyclose": emptyclose,
             "emptyping": emptyping, "noupgrade": silent, "pingflood": pingflood,
             "stallfirst": stallfirst}[mode]
    ping_interval = float(args[2]) if mode == "ping" else None

    async def handler(ws):
        print("connect", ws.path, flush=True)
        try:
            await serve(ws)
        except websockets.ConnectionClosed:
            pass

    async def never_answer(path, headers):
        await asyncio.Future()

    async def run():
        async with websockets.serve(handler, "127.0.0.1", port, ssl=tls, close_timeout=1,
                                    ping_interval=ping_interval, ping_timeout=1, max_size=None,
                                    max_queue=1 if mode == "pingflood" else 32,
                                    process_request=never_answer if mode == "noupgrade" else None):
            await asyncio.Future()

    asyncio.run(run())


if __name__ == "__main__":
    main()

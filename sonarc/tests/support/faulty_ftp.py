#!/usr/bin/python3
"""FTP peer whose reply at one step of the dialog misbehaves.

usage: faulty_ftp.py PORT FAULT STEP ROOT

Serves the files of ROOT (by their base name, to any user) in passive mode,
except that the reply at STEP is faulty. STEP is "greeting", a command
(USER, PASS, TYPE, CWD, EPSV, RETR, QUIT: the reply to its first use) or
"done" (the reply after the first transfer's data), in every connection. STEP
"data" with FAULT trickle sends the first transfer's data one byte a second,
until the client closes the data connection; then it answers 426.
FAULT: cut       the reply's first line, "NNN-hello", then the connection closes
       endless   "NNN-" lines without end, as fast as they go
       longline  "NNN-" and then bytes without a line end, as fast as they go
       trickle   "NNN-" lines without end, one byte a second
NNN is the code the reply would have had. Each connection prints one line
"connection", each command one line "command VERB".
"""
import os
import socket
import socketserver
import sys
import time

PORT, FAULT, STEP, ROOT = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]

CODES = {"greeting": 220, "USER": 331, "PASS": 230, "TYPE": 200, "CWD": 250, "EPSV": 229, "PASV": 227,
         "RETR": 150, "done": 226, "QUIT": 221}


class Handler(socketserver.StreamRequestHandler):
    def send(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def reply(self, step, line):
        """Sends the reply of `step`, or its fault; False when the dialog ends."""
        if step != STEP or self.faulted:
            self.send(line.encode() + b"\r\n")
            return True
        self.faulted = True
        print("fault", FAULT, "at", step, flush=True)
        code = str(CODES[step]).encode()
        if FAULT == "cut":
            self.send(code + b"-hello\r\n")
        elif FAULT == "endless":
            block = (code + b"-" + b"x" * 20 + b"\r\n") * 64
            while True:
                self.send(block)
        elif FAULT == "longline":
            self.send(code + b"-")
            while True:
                self.send(b"x" * 4096)
        elif FAULT == "trickle":
            while True:
                for byte in code + b"-hello\r\n":
                    self.send(bytes([byte]))
                    time.sleep(1)
        return False

    def handle(self):
        print("connection", flush=True)
        self.passive = None
        self.faulted = False
        try:
            if self.reply("greeting", "220 faulty peer ready"):
                self.dialog()
        except OSError:
            pass
        if self.passive:
            self.passive.close()

    def dialog(self):
        while True:
            line = self.rfile.readline()
            if not line:
                return
            verb, _, argument = line.decode("utf-8", "replace").rstrip("\r\n").partition(" ")
            print("command", verb, flush=True)
            if verb == "USER":
                ok = self.reply("USER", "331 password please")
            elif verb == "PASS":
                ok = self.reply("PASS", "230 logged in")
            elif verb == "TYPE":
                ok = self.reply("TYPE", "200 type set")
            elif verb == "CWD":
                ok = self.reply("CWD", "250 directory changed")
            elif verb in ("EPSV", "PASV"):
                self.passive = socket.create_server(("127.0.0.1", 0))
                port = self.passive.getsockname()[1]
                if verb == "EPSV":
                    ok = self.reply("EPSV", "229 extended passive mode (|||%d|)" % port)
                else:
                    ok = self.reply("PASV", "227 passive mode (127,0,0,1,%d,%d)" % (port // 256, port % 256))
            elif verb == "RETR":
                ok = self.retrieve(os.path.join(ROOT, os.path.basename(argument)))
            elif verb == "QUIT":
                self.reply("QUIT", "221 goodbye")
                return
            else:
                ok = self.reply("other", "502 not implemented")
            if not ok:
                return

    def retrieve(self, path):
        if not os.path.isfile(path) or not self.passive:
            return self.reply("other", "550 no such file")
        if not self.reply("RETR", "150 opening data connection"):
            return False
        self.passive.settimeout(10)
        data, _ = self.passive.accept()
        if STEP == "data" and not self.faulted:
            self.faulted = True
            print("fault", FAULT, "at data", flush=True)
            try:
                while True:
                    data.sendall(b"x")
                    time.sleep(1)
            except OSError:
                data.close()
                self.passive.close()
                self.passive = None
                return self.reply("other", "426 data connection closed; transfer aborted")
        with open(path, "rb") as content:
            data.sendall(content.read())
        data.close()
        self.passive.close()
        self.passive = None
        return self.reply("done", "226 transfer complete")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


Server(("127.0.0.1", PORT), Handler).serve_forever()

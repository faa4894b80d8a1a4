#!/usr/bin/python3
"""FTP peer for the download tests.

Usage: ftp_server.py PORT ROOT USER PASSWORD [CUT_BYTES [BYTES_PER_SECOND [LOGINS]]]

Serves ROOT (read only) to USER on 127.0.0.1. With CUT_BYTES, the data
connection of every file whose name begins with "cut" is dropped after
that many bytes and the transfer is answered 426, as a server that lost
its disk or its peer would. With BYTES_PER_SECOND, downloads are throttled
to about that rate. With LOGINS, every login's user name and password, as
the server received them, are appended to that file as one JSON array
[user, password] per line (UTF-8). Names pass as the bytes they are, as on
a server whose folders hold Latin-1 names.
"""
import json
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

CUT_BYTES = int(sys.argv[5]) if len(sys.argv) > 5 else 0


class CuttingDTPHandler(ThrottledDTPHandler):
    write_limit = int(sys.argv[6]) if len(sys.argv) > 6 else 0

    def push_with_producer(self, producer):
        name = getattr(getattr(producer, "file", None), "name", "")
        self._cut = CUT_BYTES > 0 and name.rsplit("/", 1)[-1].startswith("cut")
        self._sent = 0
        ThrottledDTPHandler.push_with_producer(self, producer)

    def send(self, data):
        if getattr(self, "_cut", False):
            room = CUT_BYTES - self._sent
            if room <= 0:
                self._resp = ("426 Connection closed; transfer aborted.", logging.info)
                self.close()
                return 0
            data = data[:room]
        sent = ThrottledDTPHandler.send(self, data)
        self._sent += sent or 0
        return sent


class RecordingAuthorizer(DummyAuthorizer):
    def validate_authentication(self, username, password, handler):
        if len(sys.argv) > 7:
            with open(sys.argv[7], "a", encoding="utf-8") as logins:
                logins.write(json.dumps([username, password], ensure_ascii=False) + "\n")
        DummyAuthorizer.validate_authentication(self, username, password, handler)


authorizer = RecordingAuthorizer()
authorizer.add_user(sys.argv[3], sys.argv[4], sys.argv[2], perm="elr")
handler = FTPHandler
handler.authorizer = authorizer
handler.dtp_handler = CuttingDTPHandler
handler.use_sendfile = False
handler.unicode_errors = "surrogateescape"
logging.basicConfig(level=logging.INFO)
server = FTPServer(("127.0.0.1", int(sys.argv[1])), handler)
server.serve_forever()

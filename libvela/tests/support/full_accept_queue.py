"""A listener on 127.0.0.1 whose accept queue is full: a connect to it is
never answered, as from a peer that stopped accepting."""

import socket
import time


def hold_full_accept_queue(port, ready=lambda: None):
    """Listens with a backlog of 0, fills the queue, calls ready() and never
    returns."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(0)
    fillers = []
    for _ in range(3):
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", port))
        fillers.append(filler)
    ready()
    while True:
        time.sleep(60)

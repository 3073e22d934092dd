#!/usr/bin/env python3
"""A slow link on loopback for the benchmarks: a TCP relay that adds a fixed delay each way.

Usage: delay_relay.py --listen PORT --target PORT [--delay-ms 50] [--free-connect]
                      [--rate-mbit MBIT]

Every piece read from one side is written to the other side DELAY after it was read, in order,
in both directions. The kernel completes the client's TCP handshake at the relay's own socket at
once, so the relay charges it as the link would: what a new connection sends first leaves the
relay no earlier than three delays (the SYN, the SYN-ACK and the piece itself) after the accept
(--free-connect leaves that out, as if a connection cost nothing to open).
With --rate-mbit each direction is a link of that many megabits a second shared by every
connection: the pieces leave in slices of 16 KiB, each no sooner than the link has sent the
slices before it, of any connection.
It prints "ready" once listening and runs until killed. On 127.0.0.1 only.

Each way of a connection has a reading and a writing thread (the socket calls release the
interpreter lock), joined by a bounded queue, so a slow reader on one side holds up the other.
"""

import argparse
import queue
import signal
import socket
import sys
import threading
import time

HOST = "127.0.0.1"
PIECE = 1 << 20
QUEUED_PIECES = 64


SLICE = 16 * 1024


class Link:
    """One direction's rate, shared by all connections: when the next slice may leave."""

    def __init__(self, bits_per_second):
        self.seconds_per_byte = 8.0 / bits_per_second if bits_per_second else 0.0
        self.free_at = 0.0
        self.lock = threading.Lock()

    def send(self, target, data):
        if not self.seconds_per_byte:
            target.sendall(data)
            return
        for at in range(0, len(data), SLICE):
            piece = data[at:at + SLICE]
            with self.lock:
                start = max(time.monotonic(), self.free_at)
                self.free_at = start + len(piece) * self.seconds_per_byte
                sent_by = self.free_at
            wait = sent_by - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            target.sendall(piece)


def read_side(source, pieces, delay):
    try:
        while True:
            data = source.recv(PIECE)
            pieces.put((time.monotonic() + delay, data))
            if not data:
                return
    except OSError:
        pieces.put((time.monotonic() + delay, b""))


def write_side(target, pieces, not_before, done, link):
    try:
        while True:
            due, data = pieces.get()
            wait = max(due, not_before) - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if not data:
                target.shutdown(socket.SHUT_WR)
                return
            link.send(target, data)
    except OSError:
        pass
    finally:
        done()


def relay(client, target_port, delay, connect_delay, links):
    accepted = time.monotonic()
    try:
        server = socket.create_connection((HOST, target_port))
    except OSError as error:
        sys.stderr.write("delay relay: cannot reach port %d: %s\n" % (target_port, error))
        client.close()
        return
    for sock in (client, server):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    ended = []
    lock = threading.Lock()

    def done():
        # Both ways have ended: nothing more can pass, let both sockets go.
        with lock:
            ended.append(True)
            if len(ended) == 2:
                client.close()
                server.close()

    ways = [(client, server, accepted + connect_delay, links[0]),
            (server, client, 0.0, links[1])]
    for source, target, not_before, link in ways:
        pieces = queue.Queue(QUEUED_PIECES)
        threading.Thread(target=read_side, args=(source, pieces, delay), daemon=True).start()
        threading.Thread(target=write_side, args=(target, pieces, not_before, done, link),
                         daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description="TCP relay on loopback adding a delay each way.")
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, default=50.0)
    parser.add_argument("--free-connect", action="store_true",
                        help="do not charge the TCP handshake's round trip")
    parser.add_argument("--rate-mbit", type=float, default=0.0,
                        help="each direction's rate in Mbit/s, shared by all connections")
    args = parser.parse_args()
    # Up (to the server) and down (to the client).
    links = (Link(args.rate_mbit * 1e6), Link(args.rate_mbit * 1e6))
    delay = args.delay_ms / 1000.0
    connect_delay = 0.0 if args.free_connect else 3 * delay
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((HOST, args.listen))
    listener.listen(64)
    print("ready", flush=True)
    while True:
        client, _ = listener.accept()
        relay(client, args.target, delay, connect_delay, links)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A slow link on loopback for the benchmarks: a TCP relay that adds a fixed delay each way.

Usage: delay_relay.py --listen PORT --target PORT [--delay-ms 50] [--free-connect]
                      [--rate-mbit MBIT] [--cut-once-after BYTES]

Every piece read from one side is written to the other side DELAY after it was read, in order,
in both directions. The kernel completes the client's TCP handshake at the relay's own socket at
once, so the relay charges it as the link would: what a new connection sends first leaves the
relay no earlier than three delays (the SYN, the SYN-ACK and the piece itself) after the accept
(--free-connect leaves that out, as if a connection cost nothing to open).
With --rate-mbit, each direction is one link of that rate shared by every connection: a piece
leaves once the pieces before it have passed, and the link holds at most one round trip of
data besides, so a sender meets back-pressure as on a real bottleneck.
With --cut-once-after, the first connection that has passed that many bytes from the target to
the client is reset (both sides), once in the relay's life: a transfer cut by the network.
It prints "ready" once listening and runs until killed. On 127.0.0.1 only.

Each way of a connection has a reading and a writing thread (the socket calls release the
interpreter lock), joined by a bounded queue, so a slow reader on one side holds up the other.
"""

import argparse
import queue
import signal
import socket
import struct
import sys
import threading
import time

HOST = "127.0.0.1"
PIECE = 1 << 20
QUEUED_PIECES = 64


class Link:
    """One direction's bottleneck: when it is next free, shared by every connection."""

    def __init__(self, rate_bytes, delay):
        self.rate = rate_bytes
        self.backlog = max(2 * delay, 0.01)
        self.free_at = 0.0
        self.lock = threading.Lock()

    def depart(self, size):
        """Time at which a piece of `size` bytes read now has left the link."""
        if self.rate is None:
            return time.monotonic()
        while True:
            with self.lock:
                now = time.monotonic()
                if self.free_at - now <= self.backlog:
                    self.free_at = max(self.free_at, now) + size / self.rate
                    return self.free_at
                wait = self.free_at - now - self.backlog
            time.sleep(wait)


class Cut:
    """Resets the first connection that passes `after` bytes towards the client, once."""

    def __init__(self, after):
        self.after = after
        self.done = after is None
        self.lock = threading.Lock()

    def due(self, sent):
        with self.lock:
            if self.done or sent < self.after:
                return False
            self.done = True
            return True


def reset(sock):
    """Resets the connection: the peer reads ECONNRESET, not an end or a stall."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # Wakes the reading thread's recv, which would otherwise keep the socket, and so its
        # reset, from going until it returns.
        sock.shutdown(socket.SHUT_RD)
    except OSError:
        pass
    sock.close()


def read_side(source, pieces, delay, link):
    try:
        while True:
            data = source.recv(PIECE)
            pieces.put((link.depart(len(data)) + delay, data))
            if not data:
                return
    except OSError:
        pieces.put((time.monotonic() + delay, b""))


def write_side(target, pieces, not_before, done, cut, both):
    sent = 0
    try:
        while True:
            due, data = pieces.get()
            wait = max(due, not_before) - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if not data:
                target.shutdown(socket.SHUT_WR)
                return
            if cut is not None:
                # Only what passes the limit is held back: the cut lands inside this piece.
                room = max(cut.after - sent, 0) if not cut.done else len(data)
                if room < len(data) and cut.due(sent + len(data)):
                    target.sendall(data[:room])
                    for sock in both:
                        reset(sock)
                    return
            target.sendall(data)
            sent += len(data)
    except OSError:
        pass
    finally:
        done()


def relay(client, target_port, delay, connect_delay, links, cut):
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

    ways = [(client, server, accepted + connect_delay, links[0], None),
            (server, client, 0.0, links[1], cut)]
    for source, target, not_before, link, way_cut in ways:
        pieces = queue.Queue(QUEUED_PIECES)
        threading.Thread(target=read_side, args=(source, pieces, delay, link),
                         daemon=True).start()
        threading.Thread(target=write_side,
                         args=(target, pieces, not_before, done, way_cut, (client, server)),
                         daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description="TCP relay on loopback adding a delay each way.")
    parser.add_argument("--listen", type=int, required=True)
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, default=50.0)
    parser.add_argument("--free-connect", action="store_true",
                        help="do not charge the TCP handshake's round trip")
    parser.add_argument("--rate-mbit", type=float, default=None,
                        help="each direction's rate, shared by all connections")
    parser.add_argument("--cut-once-after", type=int, default=None,
                        help="reset the first connection past this many bytes to the client")
    args = parser.parse_args()
    delay = args.delay_ms / 1000.0
    connect_delay = 0.0 if args.free_connect else 3 * delay
    rate = None if args.rate_mbit is None else args.rate_mbit * 1e6 / 8
    links = (Link(rate, delay), Link(rate, delay))
    cut = None if args.cut_once_after is None else Cut(args.cut_once_after)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((HOST, args.listen))
    listener.listen(64)
    print("ready", flush=True)
    while True:
        client, _ = listener.accept()
        relay(client, args.target, delay, connect_delay, links, cut)


if __name__ == "__main__":
    sys.exit(main())

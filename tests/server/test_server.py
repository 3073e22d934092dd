#!/usr/bin/env python3
"""A local HTTPS server for the tests and the demo, on 127.0.0.1 only.

Usage: test_server.py --state DIR [--port N] [--root DIR] [--rsa]
                      [--ignore-stdin | --until-unlocked FILE]

At start it makes fresh certificates in DIR (ca.pem is the CA to trust), listens on four ports
(the main one with a good certificate, one whose certificate names a wrong host, one signed by
an unknown CA, and one of plain HTTP that answers like the main one, for a client that must
never go there) and prints {"port":..,"wrong_host_port":..,"unknown_ca_port":..,
"plain_port":..} on one line.

It serves the files under the root (DIR/root unless --root is given) at the same URL path.
DIR/routes.json, read again on every request, maps a decoded path to a scripted answer:
  {"/data/x": {"status": 302, "reason": "Found", "body": "text" | "body_base64": "..." |
               "body_file": "/path", "headers": [["Location", "https://..."]],
               "send_content_length": true, "announced_length": 10,
               "stall_before_headers": 3.0, "stall_after_bytes": 100, "stall_seconds": 3.0,
               "drop_after_bytes": 100, "generated_length": 3000000000, "endless": false,
               "chunked": false, "trickle_rate": 2.0, "hold_after_bytes": 100, "hold_name": "x",
               "hold_before_head": false,
               "close_after": true, "drop_next_request": true, "ranges": true, "range_shift": 0,
               "ignore_if_range": false, "transfer_encoding": "gzip, chunked", "sequence": [{...}, {...}]}}
A generated body (generated_length bytes, or without end when "endless") repeats the body, or
"x" when it is empty, and is made as it is sent. "chunked" sends the body with
Transfer-Encoding: chunked; "trickle_rate" sends it one byte at a time at that many bytes a
second.
"transfer_encoding" names the codings of a chunked body other than "chunked" alone.
A route with "ranges" answers "Range: bytes=N-" with 206 and the rest of its body from N (from
N + "range_shift" when that is set, a part that does not continue what the client holds), unless
an "If-Range" differs from the route's own ETag or Last-Modified header; then, as without
"ranges", the whole body comes with 200 ("ignore_if_range" sends the part all the same, as a
server or cache that ignores If-Range does).
A route with "hold_after_bytes" sends that many body bytes (0: just the headers), creates
DIR/held-NAME and waits until DIR/release-NAME exists, then goes on; with "hold_before_head" it
holds so before the answer's head. A route with "sequence"
answers its n-th request with the n-th route of the list, the last one once the list is used up.
"close_after" closes the connection once the answer is sent, without announcing it;
"drop_next_request" keeps it open, but meets the next request on it with a close.
When DIR/forget-idle is written ("reset" or "silent"), every connection idle at that moment
(waiting for its next request, or for its TLS handshake) is forgotten as a restarted server or
a NAT forgets it: what the client sends on it next meets a reset, or silence for ever.
Routes win over files. Every request is appended to DIR/requests.jsonl before it is answered,
with the client's port, which tells the client's connections apart, and the time it came (the
server's monotonic clock, in seconds).
It ends when its standard input reaches end of file (unless --ignore-stdin), on SIGTERM or
on Ctrl-C. With --until-unlocked it ends instead as soon as it can lock FILE, that is once the
process holding the lock lets go or dies, and prints {"stopped": true} after closing its ports
(a test under Wine can neither give it a pipe nor wait for it).
"""

import argparse
import base64
import fcntl
import http
import http.server
import json
import os
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HOST = "127.0.0.1"
CHUNK = 256 * 1024
EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
# Wine's check of an ECDSA signature fails when r or s is shorter than the curve (about one
# certificate in a hundred), so the tests under Wine ask for RSA keys.
RSA_KEY = ["-newkey", "rsa:2048", "-nodes"]
KEY = EC_KEY


def run_openssl(args):
    result = subprocess.run(["openssl"] + args, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise RuntimeError("openssl failed: " + result.stderr.strip())


def make_ca(work, name, subject):
    run_openssl(["req", "-x509"] + KEY +
                ["-keyout", os.path.join(work, name + ".key"),
                 "-out", os.path.join(work, name + ".pem"),
                 "-days", "30", "-subj", subject])


def make_leaf(work, name, ca, alt_names):
    run_openssl(["req", "-x509"] + KEY +
                ["-keyout", os.path.join(work, name + ".key"),
                 "-out", os.path.join(work, name + ".pem"),
                 "-days", "30", "-subj", "/CN=" + alt_names[0].split(":", 1)[1],
                 "-CA", os.path.join(work, ca + ".pem"),
                 "-CAkey", os.path.join(work, ca + ".key"),
                 "-addext", "subjectAltName=" + ",".join(alt_names),
                 "-addext", "basicConstraints=critical,CA:FALSE",
                 "-addext", "extendedKeyUsage=serverAuth"])


def make_certificates(state):
    """Makes every certificate in a scratch folder and moves them in, ca.pem last, so a reader
    never sees a CA that does not match the running server."""
    names = ["server", "wrong-host", "unknown-ca", "unknown-server", "ca"]
    with tempfile.TemporaryDirectory(dir=state) as work:
        make_ca(work, "ca", "/CN=Aktualizace Test CA")
        make_leaf(work, "server", "ca", ["IP:127.0.0.1", "DNS:localhost"])
        make_leaf(work, "wrong-host", "ca", ["DNS:wrong.invalid"])
        make_ca(work, "unknown-ca", "/CN=Aktualizace Unknown CA")
        make_leaf(work, "unknown-server", "unknown-ca", ["IP:127.0.0.1"])
        for name in names:
            for ext in (".key", ".pem"):
                os.replace(os.path.join(work, name + ext), os.path.join(state, name + ext))


def tls_context(state, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(state, name + ".pem"), os.path.join(state, name + ".key"))
    return context


class Drop(Exception):
    """The route asked to cut the connection."""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AktualizaceTestServer/1.0"

    def log_request(self, code="-", size="-"):
        pass

    def handle(self):
        self.close_connection = True
        self.handle_one_request()
        while not self.close_connection:
            if not self.server.app.await_use(self.connection):
                return
            self.handle_one_request()

    def do_GET(self):
        self.answer(send_body=True)

    def do_HEAD(self):
        self.answer(send_body=False)

    def answer(self, send_body):
        self.server.app.log_request(self)
        path = urllib.parse.unquote(self.path.split("?", 1)[0])
        try:
            if getattr(self, "drop_this_request", False):
                raise Drop()
            route = self.server.app.route_for(path)
            if route is None:
                route = self.server.app.file_route(path)
            self.send_route(route, send_body)
            if route.get("close_after", False):
                raise Drop()
            self.drop_this_request = bool(route.get("drop_next_request", False))
        except Drop:
            self.drop_connection()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout):
            # The client went away or refused us; nothing to answer any more.
            self.close_connection = True
            self.server.app.broken_ports.add(self.client_address[1])

    def send_route(self, route, send_body):
        if is_streamed(route):
            self.send_streamed_route(route, send_body)
            return
        status = int(route.get("status", 200))
        reason = route.get("reason") or phrase_of(status)
        body = route_body(route)
        length = body_length(body)
        part = self.asked_part(route, length)
        if part is not None:
            route = dict(route, headers=route.get("headers", []) + [
                ["Content-Range", "bytes %d-%d/%d" % (part, length - 1, length)]])
            status, reason = 206, "Partial Content"
            body = ("bytes", body_bytes(body)[part:])
            length = len(body[1])
        announced = route.get("announced_length")
        if announced is None or announced < 0:
            announced = length
        stall_before = float(route.get("stall_before_headers", 0))
        if stall_before > 0:
            time.sleep(stall_before)
        if route.get("hold_before_head", False):
            self.server.app.hold(route.get("hold_name", ""))

        head = ["HTTP/1.1 %d %s" % (status, clean(reason))]
        for name, value in route.get("headers", []):
            head.append("%s: %s" % (clean(name), clean(value)))
        if route.get("send_content_length", True):
            head.append("Content-Length: %d" % announced)
        else:
            head.append("Connection: close")
            self.close_connection = True
        self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("utf-8", "surrogateescape"))
        sent = length
        if send_body and status >= 200 and status not in (204, 304):
            sent = self.send_body(body, length, route)
        self.wfile.flush()
        if length != announced or sent != length:
            # A body shorter or longer than announced leaves the stream out of step.
            self.close_connection = True

    def asked_part(self, route, length):
        """Where a range the route may answer starts, or None for the whole body."""
        asked = self.headers.get("Range", "")
        if not route.get("ranges", False) or not asked.startswith("bytes=") or \
                not asked.endswith("-") or not asked[6:-1].isdigit():
            return None
        validator = self.headers.get("If-Range")
        own = [value for name, value in route.get("headers", [])
               if name.lower() in ("etag", "last-modified")]
        if validator is not None and validator not in own and \
                not route.get("ignore_if_range", False):
            return None
        start = int(asked[6:-1]) + int(route.get("range_shift", 0))
        return start if 0 <= start < length else None

    def send_body(self, body, length, route):
        hold_at = route.get("hold_after_bytes", -1)
        stall_at = route.get("stall_after_bytes", -1)
        stall_seconds = float(route.get("stall_seconds", 0))
        drop_at = route.get("drop_after_bytes", -1)
        sent = 0
        for piece in body_pieces(body, length):
            while True:
                if sent == hold_at:
                    self.wfile.flush()
                    self.server.app.hold(route.get("hold_name", ""))
                    hold_at = -1
                if sent == stall_at:
                    self.wfile.flush()
                    time.sleep(stall_seconds)
                    stall_at = -1
                if sent == drop_at:
                    raise Drop()
                if not piece:
                    break
                marks = [mark for mark in (hold_at, stall_at, drop_at) if mark > sent]
                take = min([len(piece)] + [mark - sent for mark in marks])
                self.wfile.write(piece[:take])
                sent += take
                piece = piece[take:]
        # Marks past the end of the body act at its end.
        if hold_at >= 0:
            self.wfile.flush()
            self.server.app.hold(route.get("hold_name", ""))
        if stall_at >= 0:
            self.wfile.flush()
            time.sleep(stall_seconds)
        if drop_at >= 0:
            raise Drop()
        return sent

    def send_streamed_route(self, route, send_body):
        """A body made as it goes: generated, endless, chunked or trickled."""
        status = int(route.get("status", 200))
        reason = route.get("reason") or phrase_of(status)
        chunked = bool(route.get("chunked", False))
        length = streamed_length(route)
        head = ["HTTP/1.1 %d %s" % (status, clean(reason))]
        for name, value in route.get("headers", []):
            head.append("%s: %s" % (clean(name), clean(value)))
        if chunked:
            head.append("Transfer-Encoding: " + clean(route.get("transfer_encoding", "chunked")))
        elif length is not None and route.get("send_content_length", True):
            head.append("Content-Length: %d" % length)
        else:
            head.append("Connection: close")
            self.close_connection = True
        self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("utf-8", "surrogateescape"))
        self.wfile.flush()
        if not send_body or status < 200 or status in (204, 304):
            return
        rate = float(route.get("trickle_rate", 0))
        for piece in streamed_pieces(route):
            for part in ([piece[i:i + 1] for i in range(len(piece))] if rate > 0 else [piece]):
                if rate > 0:
                    time.sleep(1.0 / rate)
                if chunked:
                    part = b"%x\r\n" % len(part) + part + b"\r\n"
                self.wfile.write(part)
                if rate > 0:
                    self.wfile.flush()
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def drop_connection(self):
        """Ends the connection at once: a plain TCP close after what was sent, with no TLS
        close_notify and nothing more of the answer."""
        self.close_connection = True
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def phrase_of(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


def clean(text):
    return str(text).replace("\r", " ").replace("\n", " ")


def route_body(route):
    if "body_file" in route:
        return ("file", route["body_file"])
    if "body_base64" in route:
        return ("bytes", base64.b64decode(route["body_base64"]))
    return ("bytes", str(route.get("body", "")).encode("utf-8", "surrogateescape"))


def body_length(body):
    kind, value = body
    return os.path.getsize(value) if kind == "file" else len(value)


def body_bytes(body):
    kind, value = body
    if kind == "bytes":
        return value
    with open(value, "rb") as source:
        return source.read()


def body_pieces(body, length):
    """A file's first `length` bytes: a test may rewrite the file while it is being sent, and
    more than was announced would end up at the start of the next answer on the connection."""
    kind, value = body
    if kind == "bytes":
        yield value
        return
    with open(value, "rb") as source:
        while length > 0:
            piece = source.read(min(CHUNK, length))
            if not piece:
                return
            length -= len(piece)
            yield piece


def is_streamed(route):
    return (route.get("generated_length", -1) >= 0 or route.get("endless", False) or
            route.get("chunked", False) or float(route.get("trickle_rate", 0)) > 0)


def is_generated(route):
    return route.get("generated_length", -1) >= 0 or route.get("endless", False)


def streamed_length(route):
    """The body's length, or None when it has no end."""
    if route.get("endless", False):
        return None
    if is_generated(route):
        return int(route["generated_length"])
    return body_length(route_body(route))


def streamed_pieces(route):
    if not is_generated(route):
        body = route_body(route)
        yield from body_pieces(body, body_length(body))
        return
    pattern = route_body(route)[1] if "body_file" not in route else b""
    pattern = pattern or b"x"
    piece = pattern * max(1, CHUNK // len(pattern))
    left = streamed_length(route)
    while left is None or left > 0:
        take = piece if left is None else piece[:left]
        if left is not None:
            left -= len(take)
        yield take


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A client may open its connections all at once; with the default queue of 5 the kernel
    # drops the rest, and each comes a second later.
    request_queue_size = 64

    def __init__(self, port, context, app):
        self.context = context
        self.app = app
        super().__init__((HOST, port), Handler)

    def finish_request(self, request, client_address):
        if self.context is None:
            request.settimeout(60)
            self.RequestHandlerClass(request, client_address, self)
            return
        # The handshake runs in the connection's own thread, so a slow or refusing client
        # never holds up the others.
        request.settimeout(60)
        # Head and body go out in separate writes; without this each answer waits for a
        # delayed acknowledgement.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.app.log_connection("accept", client_address[1])
        if not self.app.await_use(request):
            return
        try:
            connection = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        self.app.log_connection("open", client_address[1])
        try:
            self.RequestHandlerClass(connection, client_address, self)
            # An orderly end sends TLS close_notify: Schannel takes a body that ends without
            # it (one without a length) as a broken transfer. The client's own close_notify is
            # not awaited for long. A dropped connection fails here.
            connection.settimeout(0.5)
            connection.unwrap()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, socket.timeout, OSError,
                ValueError):
            pass
        finally:
            connection.close()
            self.app.log_connection("close", client_address[1])

    def shutdown_request(self, request):
        # wrap_socket took over the descriptor; the TLS socket is closed in finish_request.
        try:
            request.close()
        except OSError:
            pass

    def handle_error(self, request, client_address):
        sys.stderr.write("test server: error while answering %s:%d\n" % client_address)
        super().handle_error(request, client_address)


class App:
    def __init__(self, state, root):
        self.state = state
        self.root = os.path.realpath(root)
        self.routes_path = os.path.join(state, "routes.json")
        self.log_path = os.path.join(state, "requests.jsonl")
        self.connections_path = os.path.join(state, "connections.jsonl")
        self.log_lock = threading.Lock()
        self.open_connections = 0
        # Client ports whose connection went away while an answer was still being sent.
        self.broken_ports = set()
        self.sequence_counts = {}
        self.routes_stamp = None
        with open(self.log_path, "w"):
            pass
        with open(self.connections_path, "w"):
            pass

    def log_connection(self, event, client_port):
        """One line per TCP connection accepted and per TLS connection opened or closed, with
        how many are open after it and, for a close, whether the client left in the middle of
        an answer."""
        with self.log_lock:
            self.open_connections += {"open": 1, "close": -1}.get(event, 0)
            entry = {"event": event, "client_port": client_port,
                     "open": self.open_connections,
                     "broken": event == "close" and client_port in self.broken_ports}
            with open(self.connections_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")
                log.flush()

    def await_use(self, connection):
        """Waits until the client sends on an idle connection; false when it closed meanwhile
        or when the connection was forgotten (then the client meets a reset or silence)."""
        idle_since = time.time()
        pending = getattr(connection, "pending", None)
        if pending is None or pending() == 0:
            readable, _, _ = select.select([connection], [], [], 60)
            if not readable:
                return False
        mode = self.forgotten_since(idle_since)
        if mode == "reset":
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            connection.close()
            return False
        if mode == "silent":
            raw = socket.socket(fileno=os.dup(connection.fileno()))
            raw.settimeout(120)
            try:
                while raw.recv(65536):
                    pass
            except OSError:
                pass
            raw.close()
            return False
        return True

    def forgotten_since(self, moment):
        path = os.path.join(self.state, "forget-idle")
        try:
            if os.stat(path).st_mtime <= moment:
                return None
            with open(path, encoding="utf-8") as source:
                return source.read().strip()
        except OSError:
            return None

    def hold(self, name):
        """Tells the test the answer is held and waits until the test releases it (at most
        two minutes, so a forgotten hold never keeps a thread for ever)."""
        with open(os.path.join(self.state, "held-" + name), "w"):
            pass
        release = os.path.join(self.state, "release-" + name)
        deadline = time.monotonic() + 120
        while not os.path.exists(release) and time.monotonic() < deadline:
            time.sleep(0.01)

    def next_in_sequence(self, path, route):
        with self.log_lock:
            count = self.sequence_counts.get(path, 0)
            self.sequence_counts[path] = count + 1
        steps = route["sequence"]
        return steps[min(count, len(steps) - 1)] if steps else None

    def log_request(self, handler):
        entry = {
            "method": handler.command,
            "path": as_text(handler.path),
            "client_port": handler.client_address[1],
            "time": time.monotonic(),
            "headers": [[as_text(n), as_text(v)] for n, v in handler.headers.items()],
        }
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self.log_lock:
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write(line)
                log.flush()

    def route_for(self, path):
        try:
            with open(self.routes_path, encoding="utf-8") as source:
                routes = json.load(source)
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as error:
            sys.stderr.write("test server: cannot read routes.json: %s\n" % error)
            return None
        route = routes.get(path)
        # Counting starts afresh whenever the test writes new routes.
        stamp = os.stat(self.routes_path).st_mtime_ns
        with self.log_lock:
            if stamp != self.routes_stamp:
                self.routes_stamp = stamp
                self.sequence_counts = {}
        if route is not None and "sequence" in route:
            return self.next_in_sequence(path, route)
        return route

    def file_route(self, path):
        full = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        inside = full == self.root or full.startswith(self.root + os.sep)
        if inside and os.path.isfile(full):
            return {"status": 200, "body_file": full,
                    "headers": [["Content-Type", "application/octet-stream"]]}
        return {"status": 404, "reason": "Not Found", "body": "Not Found",
                "headers": [["Content-Type", "text/plain"]]}

def as_text(value):
    """http.server decodes the request as Latin-1; give back the bytes as sent, as UTF-8 where
    they are, escaped where not."""
    try:
        raw = value.encode("latin-1")
    except UnicodeEncodeError:
        return value
    return raw.decode("utf-8", "backslashreplace")


def serve(server):
    server.serve_forever(poll_interval=0.2)


def wait_until_unlocked(path):
    with open(path, "rb+") as lock:
        while True:
            try:
                fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except OSError:
                time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser(description="Local HTTPS server for tests and the demo.")
    parser.add_argument("--state", required=True, help="folder for certificates and logs")
    parser.add_argument("--port", type=int, default=0, help="main port; 0 picks a free one")
    parser.add_argument("--root", help="folder served at the URL root (default STATE/root)")
    parser.add_argument("--ignore-stdin", action="store_true",
                        help="keep running when standard input ends (stop with SIGTERM)")
    parser.add_argument("--rsa", action="store_true", help="RSA keys instead of ECDSA ones")
    parser.add_argument("--until-unlocked", metavar="FILE",
                        help="run until FILE can be locked, then print a last line and end")
    args = parser.parse_args()

    global KEY
    if args.rsa:
        KEY = RSA_KEY
    state = os.path.abspath(args.state)
    root = os.path.abspath(args.root) if args.root else os.path.join(state, "root")
    os.makedirs(state, exist_ok=True)
    os.makedirs(root, exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    try:
        make_certificates(state)
        app = App(state, root)
        servers = [TlsServer(args.port, tls_context(state, "server"), app),
                   TlsServer(0, tls_context(state, "wrong-host"), app),
                   TlsServer(0, tls_context(state, "unknown-server"), app),
                   TlsServer(0, None, app)]
    except (OSError, RuntimeError, ssl.SSLError) as error:
        sys.stderr.write("test server: %s\n" % error)
        return 1

    for server in servers:
        threading.Thread(target=serve, args=(server,), daemon=True).start()
    ports = [server.server_address[1] for server in servers]
    print(json.dumps({"port": ports[0], "wrong_host_port": ports[1],
                      "unknown_ca_port": ports[2], "plain_port": ports[3]}), flush=True)

    try:
        if args.until_unlocked:
            wait_until_unlocked(args.until_unlocked)
            for server in servers:
                server.shutdown()
                server.server_close()
            print(json.dumps({"stopped": True}), flush=True)
        elif args.ignore_stdin:
            threading.Event().wait()
        else:
            while sys.stdin.buffer.read(4096):
                pass
    except KeyboardInterrupt:
        pass
    # Connections may still be mid-answer; nothing of theirs needs finishing.
    os._exit(0)


if __name__ == "__main__":
    sys.exit(main())

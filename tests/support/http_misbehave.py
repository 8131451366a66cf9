#!/usr/bin/env python3
"""A download peer that misbehaves on purpose, chosen by the request's path.

    http_misbehave.py PORT [PAUSE_SECONDS [BODY_FILE]]

Body bytes are body(n): byte i is (i * 31 + 7) % 251, so a test can check what was stored. The
paths marked * serve BODY_FILE instead when their name ends in ".hex" (/206.hex, /cut.hex, ...),
with its own length N.
  /ok       200, CRLF header, Content-Length 20000
  /lf       200, LF-only header, Content-Length 12000
  /more     200, Content-Length 20000, header and first body bytes in one send, 30000 bytes sent
  /nn       200, CRLF header, Content-Length 12000, the body's first bytes hold "\\n\\n"
  /split    200, the header in two sends (length in the first, its end in the second)
  /404long  404 with a Content-Length of 20000 and that long a body
  /nolen    200 without Content-Length, 20000 bytes, then close
  /short    200, Content-Length 9000
  /pause    200, Content-Length 20000, 5000 bytes, a pause of PAUSE_SECONDS, the rest
  /close    200, Content-Length 20000, 5000 bytes, then close
  /cut3m    200, Content-Length 3000000, 60 KiB, then close (a library download cut short)
  /206 *    206 Partial Content, Content-Length 20000 (N), the whole body
  /split200 *  the status line in two sends ("HTTP/1.1 2", then "00 OK" and the rest)
  /keysplit *  200, "Content-Length" cut in two sends ("Conte", then "nt-Length: ...")
  /lower *  200, "content-length: " in lower case
  /cut *    200, Content-Length 20000 (N), three quarters of the body, then close
  /drip *   200, Content-Length 20000 (N), then one body byte every 10 ms
  /twolen   200, two different Content-Lengths
  /huge     200, Content-Length 10000000000, 100 KiB, then close
"""
import socketserver
import sys
import time


def body(n):
    return bytes((i * 31 + 7) % 251 for i in range(n))


PAUSE = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
BODY_FILE = sys.argv[3] if len(sys.argv) > 3 else None
DRIP = 0.01


def payload(path, n):
    if BODY_FILE is not None and path.endswith(".hex"):
        with open(BODY_FILE, "rb") as f:
            return f.read()
    return body(n)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        req = b""
        while b"\n\n" not in req and b"\r\n\r\n" not in req and len(req) < 4096:
            part = s.recv(1024)
            if not part:
                return
            req += part
        path = req.split(b" ")[1].decode() if req.count(b" ") >= 1 else "/"
        try:
            self.answer(s, path)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def answer(self, s, path):
        for piece in route_of(path)(path):
            if isinstance(piece, float):
                time.sleep(piece)
            else:
                s.sendall(piece)


def head(length, status=b"200 OK", extra=b""):
    return b"HTTP/1.1 %s\r\n%sContent-Length: %d\r\n\r\n" % (status, extra, length)


def with_nn(n):
    b = bytearray(body(n))
    b[3:5] = b"\n\n"
    return bytes(b)


def drip(b):
    pieces = [head(len(b))]
    for i in range(len(b)):
        pieces += [b[i : i + 1], DRIP]
    return pieces


def content_range(b):  # the whole body as the first half of a file twice its size
    return b"Content-Range: bytes 0-%d/%d\r\n" % (len(b) - 1, 2 * len(b))


def bad_request(_):
    return [b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"]


# What each path sends: byte strings in order, a float is a pause of that many seconds.
ROUTES = {
    "/ok": lambda _: [head(20000) + body(20000)],
    "/lf": lambda _: [b"HTTP/1.0 200 OK\nContent-Length: 12000\n\n" + body(12000)],
    "/more": lambda _: [head(20000) + body(100), body(30000)[100:]],
    "/nn": lambda _: [head(12000) + with_nn(12000)],
    "/split": lambda _: [
        b"HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n", 0.2, b"Server: misbehave\r\n\r\n" + body(12000)
    ],
    "/404long": lambda _: [head(20000, b"404 Not Found") + body(20000)],
    "/nolen": lambda _: [b"HTTP/1.1 200 OK\r\nServer: misbehave\r\n\r\n" + body(20000)],
    "/short": lambda _: [head(9000) + body(9000)],
    "/pause": lambda _: [head(20000) + body(20000)[:5000], PAUSE, body(20000)[5000:]],
    "/close": lambda _: [head(20000) + body(20000)[:5000]],
    "/twolen": lambda _: [head(13000, extra=b"Content-Length: 12000\r\n") + body(13000)],
    "/huge": lambda _: [head(10000000000) + body(100 * 1024)],
    "/cut3m": lambda _: [head(3000000) + body(60 * 1024)],
}

# The paths that serve BODY_FILE when they end in ".hex", by their first characters: the body's
# length otherwise, and what is sent of the body b.
FILE_ROUTES = [
    ("/206", 20000, lambda b: [head(len(b), b"206 Partial Content", content_range(b)) + b]),
    ("/split200", 12000, lambda b: [
        b"HTTP/1.1 2", 0.05, b"00 OK\r\nContent-Length: %d\r\n\r\n" % len(b) + b
    ]),
    ("/keysplit", 12000, lambda b: [
        b"HTTP/1.1 200 OK\r\nConte", 0.05, b"nt-Length: %d\r\n\r\n" % len(b) + b
    ]),
    ("/lower", 12000, lambda b: [b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(b) + b]),
    ("/cut3m", 0, None),  # only the exact path above: not the cut body below
    ("/cut", 20000, lambda b: [head(len(b)) + b[: len(b) * 3 // 4]]),
    ("/drip", 20000, drip),
]


def route_of(path):
    if path in ROUTES:
        return ROUTES[path]
    for prefix, n, send in FILE_ROUTES:
        if path.startswith(prefix):
            return (lambda p: send(payload(p, n))) if send is not None else bad_request
    return bad_request


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    with Server(("127.0.0.1", int(sys.argv[1])), Handler) as srv:
        srv.serve_forever()

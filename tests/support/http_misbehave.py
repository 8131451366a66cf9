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
        crlf = b"\r\n"
        if path == "/ok":
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + body(20000))
        elif path == "/lf":
            s.sendall(b"HTTP/1.0 200 OK\nContent-Length: 12000\n\n" + body(12000))
        elif path == "/more":
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + body(100))
            s.sendall(body(30000)[100:])
        elif path == "/nn":
            b = bytearray(body(12000))
            b[3:5] = b"\n\n"
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n\r\n" + bytes(b))
        elif path == "/split":
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 12000\r\n")
            time.sleep(0.2)
            s.sendall(b"Server: misbehave\r\n\r\n" + body(12000))
        elif path == "/404long":
            s.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 20000\r\n\r\n" + body(20000))
        elif path == "/nolen":
            s.sendall(b"HTTP/1.1 200 OK\r\nServer: misbehave\r\n\r\n" + body(20000))
        elif path == "/short":
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + body(9000))
        elif path == "/pause":
            b = body(20000)
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + b[:5000])
            time.sleep(PAUSE)
            s.sendall(b[5000:])
        elif path == "/close":
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + body(20000)[:5000])
        elif path.startswith("/206"):
            b = payload(path, 20000)
            s.sendall(b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-%d/%d\r\nContent-Length: %d\r\n\r\n"
                      % (len(b) - 1, 2 * len(b), len(b)) + b)
        elif path.startswith("/split200"):
            b = payload(path, 12000)
            s.sendall(b"HTTP/1.1 2")
            time.sleep(0.05)
            s.sendall(b"00 OK\r\nContent-Length: %d\r\n\r\n" % len(b) + b)
        elif path.startswith("/keysplit"):
            b = payload(path, 12000)
            s.sendall(b"HTTP/1.1 200 OK\r\nConte")
            time.sleep(0.05)
            s.sendall(b"nt-Length: %d\r\n\r\n" % len(b) + b)
        elif path.startswith("/lower"):
            b = payload(path, 12000)
            s.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(b) + b)
        elif path.startswith("/cut") and not path.startswith("/cut3m"):
            b = payload(path, 20000)
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(b) + b[: len(b) * 3 // 4])
        elif path.startswith("/drip"):
            b = payload(path, 20000)
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(b))
            for i in range(len(b)):
                s.sendall(b[i : i + 1])
                time.sleep(DRIP)
        elif path == "/twolen":
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 12000\r\nContent-Length: 13000\r\n\r\n" + body(13000))
        elif path == "/huge":
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n" + body(100 * 1024))
        elif path == "/cut3m":
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n" + body(60 * 1024))
        else:
            s.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0" + crlf + crlf)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


if __name__ == "__main__":
    with Server(("127.0.0.1", int(sys.argv[1])), Handler) as srv:
        srv.serve_forever()

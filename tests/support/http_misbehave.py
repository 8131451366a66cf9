#!/usr/bin/env python3
"""A download peer that misbehaves on purpose, chosen by the request's path.

    http_misbehave.py PORT [PAUSE_SECONDS]

Body bytes are body(n): byte i is (i * 31 + 7) % 251, so a test can check what was stored.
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
"""
import socketserver
import sys
import time


def body(n):
    return bytes((i * 31 + 7) % 251 for i in range(n))


PAUSE = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0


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

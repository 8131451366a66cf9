#!/usr/bin/env python3
"""End-to-end figure of iot-sim's port pacing: how long a frame takes on a paced pty.

    bench/pty_pacing.py [BUILD_DIR]      (default build/default; needs iot-sim built there)

Starts `iot-sim --no-unit` in a temporary sandbox, plays the unit on the pty links with the
unit's settings (raw 8N1 at the port's speed) and times a 2065-byte frame in each direction:
  world -> unit: from the control request `port-write` to the last byte read on the slave;
  unit -> world: from the write on the slave to the control interface counting every byte.
Prints each run and the median against the line time (10 bit times per byte). Measures only;
asserts nothing. iot-sim is ended by its PID.
"""
import argparse
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty

FRAME = 2065
RUNS = 5


def ctl(root, request):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(os.path.join(root, "run/sim.sock"))
    s.sendall(request.encode() + b"\n")
    data = b""
    while b"\n" not in data:
        data += s.recv(65536)
    head, rest = data.split(b"\n", 1)
    kind, n = head.split()
    n = int(n)
    while len(rest) < n:
        rest += s.recv(65536)
    s.close()
    if kind != b"ok":
        raise RuntimeError(rest.decode())
    return rest[:n].decode()


def from_unit(root, port):
    for line in ctl(root, "ports").splitlines():
        if line.startswith(port + " "):
            return int(line.split("from_unit=")[1].split()[0])
    raise RuntimeError("no port " + port)


def open_unit_side(root, port, speed):
    fd = os.open(os.path.join(root, "dev", port), os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[2] |= termios.CLOCAL | termios.CREAD | termios.CS8
    attrs[5] = speed  # output speed
    attrs[4] = speed
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    termios.tcflush(fd, termios.TCIFLUSH)
    return fd


def world_to_unit(root, port, fd, frame):
    t0 = time.monotonic()
    ctl(root, "port-write %s %s" % (port, frame.hex().upper()))
    got = b""
    while len(got) < len(frame):
        r, _, _ = select.select([fd], [], [], 10)
        if not r:
            raise RuntimeError("timeout")
        got += os.read(fd, 4096)
    t = time.monotonic() - t0
    assert got == frame, "bytes changed on the way"
    return t


def unit_to_world(root, port, fd, frame):
    start = from_unit(root, port)
    t0 = time.monotonic()
    os.write(fd, frame)
    while from_unit(root, port) < start + len(frame):
        time.sleep(0.0005)
    return time.monotonic() - t0


def project_version():
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")
    with open(top, encoding="utf-8") as f:
        m = re.search(r"project\(iotsvr VERSION ([0-9.]+)", f.read())
    return m.group(1) if m else "unknown"


def main():
    ap = argparse.ArgumentParser(prog="pty_pacing.py", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", nargs="?", default="build/default", metavar="BUILD_DIR",
                    help="build directory holding iot-sim (default build/default)")
    ap.add_argument("--version", action="version", version="%(prog)s (iotsvr) " + project_version())
    build = ap.parse_args().build
    sim = os.path.join(build, "iot-sim")
    root = tempfile.mkdtemp(prefix="iot-pacing.")
    proc = subprocess.Popen([sim, "--root", root, "--no-unit", "--no-lib"], stdout=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                ctl(root, "status")
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        frame = bytes((i * 7 + 3) & 0xFF for i in range(FRAME))
        for port, speed, baud in (("ttyHSL1", termios.B38400, 38400), ("ttyHSL3", termios.B115200, 115200)):
            fd = open_unit_side(root, port, speed)
            line = FRAME * 10 / baud
            for name, fn in (("world -> unit", world_to_unit), ("unit -> world", unit_to_world)):
                times = [fn(root, port, fd, frame) for _ in range(RUNS)]
                med = statistics.median(times)
                print("%s %6d baud %s: %d bytes, line time %.1f ms; runs %s ms; median %.1f ms (%+.2f %%)" % (
                    port, baud, name, FRAME, line * 1000, " ".join("%.1f" % (t * 1000) for t in times),
                    med * 1000, (med - line) / line * 100))
            os.close(fd)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Fleet load test: N simulated units (one iot-sim each, release build, each with its own IMEI
and sandbox) against one MQTT broker or a clustered one, telemetry at a chosen interval. Each
unit's interval is set as that unit comes up; figures are printed only when every unit
connected and took its interval (else exit 1). Reports once a minute and at the end, as JSON
lines: records received per unit and in total against the expected count, the largest gap per
unit, the command round trip of a sample of units, CPU and memory per unit (the unit process and
iot-sim apart), the broker's CPU, the machine's load. Measures; asserts nothing. Every process it
starts is ended by its PID.

Without --broker a local mosquitto is started on a free loopback port. --restart-broker-at S
kills the local broker S seconds into the window and starts it again on the same port, then
reports the connections per second it saw (the reconnect wave). --ini KEY=VALUE adds a setting
to each unit's iot.ini (iot-sim --ini), e.g. --ini MqttRedialJitterMs=10000 or
--ini MqttOfflineStore=1.

--cluster N runs a RabbitMQ cluster of N nodes (bench/cluster.sh) instead: the units are spread
over the nodes, each unit's MqttHost its own node and MqttHostList the others, the cloud on
node 1 and the sampled units on the other nodes (so the command round trip crosses the
cluster). --kill-node-at S kills node --kill-node (default 2) S seconds into the window and
reports the units that moved, the time until every unit reported again and the records lost
(records stored by the unit and replayed on /iotresp count as received).

Uses Debian's python3 and python3-paho-mqtt, and rabbitmq-server for --cluster (scripts/setup,
scripts/setup --peers)."""
import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

def _project_version():
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakeLists.txt")
    with open(top, encoding="utf-8") as f:
        m = re.search(r"project\(iotsvr VERSION ([0-9.]+)", f.read())
    return m.group(1) if m else "unknown"


VERSION = _project_version()  # the project's, as every tool of it prints

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
IOT_VERSION = bytes([0x01, 0x02, 0x03, 0x05])
CMD_DIAGNOSIS = 1001
CMD_REPORT_INTERVAL = 1002
UNIT_ADDRESS = 0x06
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (OSError, IndexError, ValueError):
        return None


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE // 1024
    except (OSError, IndexError, ValueError):
        return None


def end_pid(proc, grace=5.0):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def cmd_frame(message_id, cmd, body):
    f = bytearray(IOT_VERSION)
    f += message_id.to_bytes(4, "little")
    f.append(UNIT_ADDRESS)
    f += cmd.to_bytes(2, "little")
    f += len(body).to_bytes(2, "little")
    f += body
    return f.hex().upper()


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    k = min(len(v) - 1, max(0, int(round(p / 100.0 * (len(v) - 1)))))
    return v[k]


class Broker:
    def __init__(self, work, port):
        self.work, self.port, self.proc = work, port, None
        self.conf = os.path.join(work, "mosquitto.conf")
        self.log = os.path.join(work, "mosquitto.log")
        with open(self.conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "set_tcp_nodelay true\nmax_queued_messages 10000\n"
                    "log_dest stdout\nlog_type notice\nlog_timestamp true\n"
                    "log_timestamp_format %s\nconnection_messages true\n")
            if os.geteuid() == 0:
                f.write("user root\n")

    def start(self):
        self.out = open(self.log, "a")
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self, hard=False):
        if self.proc is None:
            return
        if hard and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        end_pid(self.proc)
        self.out.close()

    def connects_per_second(self, since, until):
        per = {}
        try:
            with open(self.log) as f:
                for line in f:
                    if "New client connected" not in line:
                        continue
                    try:
                        t = int(line.split(":", 1)[0])
                    except ValueError:
                        continue
                    if since <= t <= until:
                        per[t] = per.get(t, 0) + 1
        except OSError:
            pass
        return per


class Cluster:
    """bench/cluster.sh's nodes: started, killed and stopped through the script (by PID)."""

    def __init__(self, work, nodes):
        self.dir = os.path.join(work, "cluster")
        self.script = os.path.join(HERE, "cluster.sh")
        self.nodes = nodes
        self.ports = []
        self.vms = []

    def start(self):
        r = subprocess.run([self.script, "start", "--nodes", str(self.nodes), "--dir", self.dir],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(f"fleet: the cluster did not start: {r.stderr.strip()}", file=sys.stderr)
            return False
        env = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
        self.ports = [int(env[f"NODE{i}_MQTT"]) for i in range(1, self.nodes + 1)]
        self.vms = [int(env[f"NODE{i}_VM"]) for i in range(1, self.nodes + 1)]
        return True

    def kill(self, node):
        subprocess.run([self.script, "kill", str(node), "--dir", self.dir], capture_output=True, text=True)

    def stop(self):
        subprocess.run([self.script, "stop", "--dir", self.dir], capture_output=True, text=True)


class Unit:
    def __init__(self, index, work, binary, broker, ini, node=None):
        self.imei = f"8612345{index:08d}"
        self.root = os.path.join(work, f"unit{index:03d}")
        self.node = node  # its home node in a cluster (1-based), or None
        os.makedirs(self.root, exist_ok=True)
        args = [os.path.join(binary, "iot-sim"), "--root", self.root, "--imei", self.imei,
                "--broker-host", broker[0], "--broker-port", str(broker[1])]
        self.log = open(os.path.join(work, f"unit{index:03d}.log"), "w")
        self.binary = binary
        for kv in ini:
            args += ["--ini", kv]
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT)
        self.unit_pid = None
        self.records = []  # monotonic arrival times
        self.stored = set()  # UTC seconds of the stored records replayed on /iotresp
        self.ready = False
        self.interval_req = None  # the request that sets the interval, and when it was sent
        self.interval_sent = 0.0
        self.interval_set = False

    def ctl(self, *words):
        r = subprocess.run([os.path.join(self.binary, "iot-sim"), "ctl", "--root", self.root, *words],
                           capture_output=True, text=True, timeout=10)
        return r.stdout

    def find_unit_pid(self):
        for line in self.ctl("status").splitlines():
            if line.startswith("unit_pid="):
                pid = int(line.split("=", 1)[1] or 0)
                self.unit_pid = pid if pid > 0 else None
        return self.unit_pid

    def stop(self):
        end_pid(self.proc, grace=10)
        self.log.close()

    def last_broker_port(self):
        """The port of the broker the unit's session last connected to (its console), or None."""
        port = None
        try:
            with open(os.path.join(self.root, "run", "console.log"), errors="replace") as f:
                for line in f:
                    at = line.find("mqtt connected to ")
                    if at >= 0:
                        try:
                            port = int(line[at:].strip().rsplit(":", 1)[1])
                        except (IndexError, ValueError):
                            pass
        except OSError:
            pass
        return port


class Cloud:
    """One MQTT client for the whole fleet: telemetry arrivals and command round trips."""

    def __init__(self, host, port):
        self.lock = threading.Lock()
        self.units = {}
        self.pending = {}  # request id -> (imei, sent)
        self.rtts = []
        self.answered = set()
        self.client = mqtt.Client(client_id=f"fleet-{os.getpid()}", clean_session=True)
        self.client.on_message = self.on_message
        self.client.on_connect = self.on_connect
        self.client.connect(host, port, keepalive=60)
        self.client.loop_start()

    def on_connect(self, client, userdata, flags, rc):
        # without it each request waits for the broker's delayed ACK (tens of ms)
        client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        client.subscribe([("ar/ebike/devices/+/common/data/", 0), ("ar/ebike/devices/+/cmd/response/+", 0),
                          ("/iotresp/+", 0)])

    def on_message(self, client, userdata, msg):
        now = time.monotonic()
        parts = msg.topic.split("/")
        if len(parts) == 3 and parts[1] == "iotresp":
            # a stored record: 5E .. length, then its UTC seconds (little-endian) at 6
            p = msg.payload
            if len(p) >= 10 and p[0] == 0x5E:
                with self.lock:
                    u = self.units.get(parts[2])
                    if u is not None:
                        u.stored.add(int.from_bytes(p[6:10], "little"))
            return
        if len(parts) < 5:
            return
        imei = parts[3]
        with self.lock:
            if parts[4] == "common":
                u = self.units.get(imei)
                if u is not None:
                    u.records.append(now)
            elif parts[4] == "cmd" and len(parts) >= 7:
                req = parts[6]
                p = self.pending.pop(req, None)
                if p is not None:
                    self.answered.add(req)
                    if p[2]:
                        self.rtts.append((now - p[1]) * 1000.0)

    def command(self, imei, cmd, body, measure):
        req = f"f{random.getrandbits(48):012x}"
        payload = cmd_frame(random.getrandbits(32), cmd, body)
        with self.lock:
            self.pending[req] = (imei, time.monotonic(), measure)
        self.client.publish(f"ar/ebike/devices/{imei}/cmd/request/{req}", payload, qos=1)
        return req

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def lost_count(u, window_start, now, interval, wall_offset):
    """Records lost by one unit: the records its cadence made between its first and its last live
    record of the window, against the live records and the stored ones (replayed later on
    /iotresp, told by their own time) received for that stretch."""
    times = [t for t in u.records if window_start <= t <= now]
    if len(times) < 2:
        return int((now - window_start) // interval)
    first, last = times[0], times[-1]
    # a unit that went silent made (or should have made) records up to the window's end
    if now - last > 1.5 * interval:
        last = now
    made = int(round((last - first) / interval)) + 1
    lo, hi = first + wall_offset, last + wall_offset
    stored = sum(1 for s in u.stored if lo - 1 < s <= hi)
    return max(0, made - len(times) - stored)


def report(label, units, window_start, now, interval, broker_proc, cpu0, rtts, final=False, wall_offset=0.0):
    elapsed = now - window_start
    expected = int(elapsed // interval)
    total = 0
    lost_units = 0
    worst_gap = 0.0
    rows = []
    missing_total = 0
    late_total = 0
    periods = []
    for u in units:
        times = [t for t in u.records if window_start <= t <= now]
        gaps = [b - a for a, b in zip(times, times[1:])]
        if len(times) > 1:
            periods.append((times[-1] - times[0]) / (len(times) - 1))
        edges = list(gaps)
        if times:
            edges += [times[0] - window_start, now - times[-1]]
        gap = max(edges) if edges else elapsed
        worst_gap = max(worst_gap, gap)
        total += len(times)
        # a record is missing where two arrivals (or the window's ends) are more than 1.5
        # intervals apart: the cadence itself may run a little slow or fast without loss
        missing = sum(int(round(g / interval)) - 1 for g in edges if g > 1.5 * interval)
        # a record held back and then sent with the next one (a long gap followed by a very short
        # one) arrived late, not lost
        late = sum(1 for a, b in zip(gaps, gaps[1:]) if a > 1.5 * interval and b < 0.5 * interval)
        missing = max(0, missing - late)
        late_total += late
        if not times:
            missing = expected
        missing_total += missing
        if missing > 0:
            lost_units += 1
        rows.append((u.imei, len(times), gap, missing))
    sim_cpu = []
    unit_cpu = []
    unit_rss = []
    sim_rss = []
    for u in units:
        a = cpu_seconds(u.proc.pid)
        b = cpu_seconds(u.unit_pid) if u.unit_pid else None
        if a is not None and (u.proc.pid, "sim") in cpu0:
            sim_cpu.append((a - cpu0[(u.proc.pid, "sim")]) / elapsed * 100)
        if b is not None and (u.unit_pid, "unit") in cpu0:
            unit_cpu.append((b - cpu0[(u.unit_pid, "unit")]) / elapsed * 100)
        r = rss_kib(u.unit_pid) if u.unit_pid else None
        if r is not None:
            unit_rss.append(r)
        r = rss_kib(u.proc.pid)
        if r is not None:
            sim_rss.append(r)
    broker_cpu = None
    if broker_proc is not None and ("broker", "broker") in cpu0:
        b = cpu_seconds(broker_proc.pid)
        if b is not None:
            broker_cpu = (b - cpu0[("broker", "broker")]) / elapsed * 100
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    out = {
        "at": label, "units": len(units), "interval_s": interval, "window_s": round(elapsed, 1),
        "expected_per_unit": expected, "received_total": total, "expected_total": expected * len(units),
        "missing_total": missing_total, "late_total": late_total,
        "stored_received": sum(len(u.stored) for u in units),
        "lost_total": sum(lost_count(u, window_start, now, interval, wall_offset) for u in units), "units_missing": lost_units, "largest_gap_s": round(worst_gap, 3),
        "mean_period_s": round(sum(periods) / len(periods), 4) if periods else None,
        "rtt_ms_p50": round(percentile(rtts, 50), 2) if rtts else None,
        "rtt_ms_p99": round(percentile(rtts, 99), 2) if rtts else None, "rtt_n": len(rtts),
        "unit_cpu_pct_mean": round(sum(unit_cpu) / len(unit_cpu), 3) if unit_cpu else None,
        "sim_cpu_pct_mean": round(sum(sim_cpu) / len(sim_cpu), 3) if sim_cpu else None,
        "unit_rss_kib_mean": int(sum(unit_rss) / len(unit_rss)) if unit_rss else None,
        "sim_rss_kib_mean": int(sum(sim_rss) / len(sim_rss)) if sim_rss else None,
        "broker_cpu_pct": round(broker_cpu, 2) if broker_cpu is not None else None, "load1": load,
    }
    print(json.dumps(out), flush=True)
    if final:
        short = [r for r in rows if r[3] > 0]
        for imei, n, gap, missing in short[:20]:
            print(json.dumps({"unit": imei, "received": n, "missing": missing, "largest_gap_s": round(gap, 3)}))
    return out


def whole_number(least):
    """An argparse type: a whole number of at least `least`."""
    def check(text):
        try:
            v = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: '{text}'")
        if v < least:
            raise argparse.ArgumentTypeError(f"must be {least} or more: {v}")
        return v
    return check


positive = whole_number(1)
non_negative = whole_number(0)


def host_port(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 1 <= int(port) <= 65535:
        raise argparse.ArgumentTypeError(f"not HOST:PORT with a port of 1..65535: '{text}'")
    return (host, int(port))


def key_value(text):
    key, sep, _ = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError(f"not KEY=VALUE: '{text}'")
    return text


def on_term(signum, frame):
    raise KeyboardInterrupt  # the finally clause ends every process this script started


def main():
    signal.signal(signal.SIGTERM, on_term)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--version", action="version", version=f"%(prog)s (iotsvr) {VERSION}")
    ap.add_argument("--units", type=positive, default=10, help="simulated units (default 10)")
    ap.add_argument("--interval", type=positive, default=1, help="telemetry interval in s (default 1)")
    ap.add_argument("--seconds", type=positive, default=120, help="measured window in s (default 120)")
    ap.add_argument("--broker", default=None, type=host_port, help="HOST:PORT of a broker to use")
    ap.add_argument("--sample", type=positive, default=5, help="units whose command round trip is measured")
    ap.add_argument("--restart-broker-at", type=non_negative, default=0, metavar="S",
                    help="restart the local mosquitto S s into the window")
    ap.add_argument("--cluster", type=positive, default=0, metavar="N", help="a RabbitMQ cluster of N nodes")
    ap.add_argument("--kill-node-at", type=non_negative, default=0, metavar="S",
                    help="kill a cluster node S s into the window")
    ap.add_argument("--kill-node", type=positive, default=2, metavar="K", help="the node killed (default 2)")
    ap.add_argument("--no-build", action="store_true", help="use build/release as it is")
    ap.add_argument("--ini", action="append", default=[], type=key_value, metavar="KEY=VALUE",
                    help="a setting for each unit's iot.ini")
    o = ap.parse_args()
    if o.broker and o.cluster:
        ap.error("--broker and --cluster exclude each other")
    if o.kill_node_at and not o.cluster:
        ap.error("--kill-node-at needs --cluster")
    if o.cluster and not 1 <= o.kill_node <= o.cluster:
        ap.error(f"--kill-node: a node of 1..{o.cluster}")
    if o.cluster and o.kill_node_at and o.kill_node == 1:
        ap.error("--kill-node: node 1 carries the cloud's session; kill another")
    if o.restart_broker_at and (o.broker or o.cluster):
        ap.error("--restart-broker-at needs the local mosquitto")

    binary = os.path.join(ROOT, "build", "release")
    if not o.no_build:
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "-j", str(min(4, os.cpu_count() or 1)), "--target",
                        "iot-sim", "iot-launcher", "IotSvr"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="iot-fleet.")
    broker = None
    cluster = None
    units = []
    cloud = None
    wall_offset = time.time() - time.monotonic()
    try:
        if o.broker:
            addr = o.broker
        elif o.cluster:
            cluster = Cluster(work, o.cluster)
            if not cluster.start():
                return 1
            addr = ("127.0.0.1", cluster.ports[0])
        else:
            addr = ("127.0.0.1", free_port())
            broker = Broker(work, addr[1])
            if not broker.start():
                print("fleet: the broker did not start", file=sys.stderr)
                return 1
        cloud = Cloud(*addr)
        for i in range(o.units):
            ini = list(o.ini)
            home = addr
            node = None
            if cluster is not None:
                node = i % o.cluster + 1
                home = ("127.0.0.1", cluster.ports[node - 1])
                others = [f"127.0.0.1:{p}" for k, p in enumerate(cluster.ports) if k != node - 1]
                if others:
                    ini.append("MqttHostList=" + ",".join(others))
            u = Unit(i, work, binary, home, ini, node)
            units.append(u)
            with cloud.lock:
                cloud.units[u.imei] = u
            time.sleep(0.02)  # iot-sim start-up is short; this spreads the unit starts a little
        # Each unit gets its interval as it comes up: the report thread raises a short interval to
        # its minimum when it starts, so the interval is set once the unit's first record shows
        # that thread running, and asked again until the unit confirms it.
        deadline = time.monotonic() + 120 + o.units * 0.5
        while time.monotonic() < deadline:
            now = time.monotonic()
            pending = 0
            for u in units:
                if u.interval_set:
                    continue
                pending += 1
                with cloud.lock:
                    reported = bool(u.records)
                    answered = u.interval_req is not None and u.interval_req in cloud.answered
                if answered:
                    u.interval_set = True
                    pending -= 1
                elif reported and (u.interval_req is None or now - u.interval_sent > 5.0):
                    u.interval_req = cloud.command(u.imei, CMD_REPORT_INTERVAL, bytes([o.interval]), False)
                    u.interval_sent = now
            if pending == 0:
                break
            time.sleep(0.2)
        silent = [u.imei for u in units if not u.records]
        unset = [u.imei for u in units if u.records and not u.interval_set]
        if silent or unset:
            # figures of a fleet that is not all there would be figures of another fleet
            print(json.dumps({"error": "not every unit connected and took its interval",
                              "units": len(units), "never_reported": len(silent),
                              "interval_not_confirmed": len(unset), "first": (silent + unset)[:10]}),
                  file=sys.stderr, flush=True)
            return 1
        for u in units:
            u.find_unit_pid()
        time.sleep(max(12, 2 * o.interval + 1))  # the old cadence's last tick is past
        window_start = time.monotonic()
        cpu0 = {}
        for u in units:
            c = cpu_seconds(u.proc.pid)
            if c is not None:
                cpu0[(u.proc.pid, "sim")] = c
            if u.unit_pid:
                c = cpu_seconds(u.unit_pid)
                if c is not None:
                    cpu0[(u.unit_pid, "unit")] = c
        if broker is not None:
            c = cpu_seconds(broker.proc.pid)
            if c is not None:
                cpu0[("broker", "broker")] = c
        end = window_start + o.seconds
        next_report = window_start + 60
        next_rtt = window_start + 2
        restarted = None
        killed_at = None
        if cluster is not None:
            # the round trip through a node other than the cloud's
            others = [u for u in units if u.node != 1] or units
            sample = others[: max(1, min(o.sample, len(others)))]
        else:
            sample = units[: max(1, min(o.sample, len(units)))]
        while time.monotonic() < end:
            now = time.monotonic()
            if o.restart_broker_at and broker is not None and restarted is None and \
                    now - window_start >= o.restart_broker_at:
                restarted = int(time.time())
                broker.stop(hard=True)
                broker.start()
                cpu0[("broker", "broker")] = cpu_seconds(broker.proc.pid) or 0.0
            if o.kill_node_at and cluster is not None and killed_at is None and \
                    now - window_start >= o.kill_node_at:
                killed_at = time.monotonic()
                cluster.kill(o.kill_node)
            if now >= next_rtt:
                for u in sample:
                    cloud.command(u.imei, CMD_DIAGNOSIS, b"\x01\x02\x03\x04", True)
                next_rtt = now + 2
            if now >= next_report:
                with cloud.lock:
                    report(f"{int(now - window_start)}s", units, window_start, now, o.interval,
                           broker.proc if broker else None, cpu0, list(cloud.rtts), wall_offset=wall_offset)
                next_report += 60
            time.sleep(0.2)
        # stored records still being replayed belong to the window
        if any(u.stored for u in units) or killed_at is not None:
            time.sleep(5)
        end_at = time.monotonic()
        with cloud.lock:
            report("end", units, window_start, end_at, o.interval, broker.proc if broker else None,
                   cpu0, list(cloud.rtts), final=True, wall_offset=wall_offset)
        if killed_at is not None:
            killed_port = cluster.ports[o.kill_node - 1]
            affected = [u for u in units if u.node == o.kill_node]
            with cloud.lock:
                back = [min((t for t in u.records if t > killed_at), default=None) for u in affected]
                every = [min((t for t in u.records if t > killed_at), default=None) for u in units]
            moved = sum(1 for u in affected if u.last_broker_port() not in (None, killed_port))
            silent_after = sum(1 for t in every if t is None)
            waits = sorted(t - killed_at for t in back if t is not None)
            print(json.dumps({
                "node_killed": o.kill_node, "at_s": o.kill_node_at, "units_on_it": len(affected),
                "units_moved": moved, "units_never_back": silent_after,
                "back_s_p50": round(percentile(waits, 50), 2) if waits else None,
                "back_s_max": round(waits[-1], 2) if waits and silent_after == 0 else None,
                "offline_store": any(kv.startswith("MqttOfflineStore=1") for kv in o.ini),
            }), flush=True)
        if restarted is not None and broker is not None:
            broker.stop()  # its log is complete once it has ended
            per = broker.connects_per_second(restarted, restarted + 120)
            print(json.dumps({"reconnects_after_restart": sum(per.values()),
                              "peak_connects_per_s": max(per.values()) if per else 0,
                              "seconds_with_connects": len(per),
                              "spread_s": (max(per) - min(per) + 1) if per else 0}), flush=True)
        return 0
    finally:
        if cloud is not None:
            cloud.close()
        # all at once: each iot-sim gives its unit a grace period before it ends
        for u in units:
            if u.proc.poll() is None:
                u.proc.send_signal(signal.SIGTERM)
        for u in units:
            u.stop()
        if broker is not None:
            broker.stop()
        if cluster is not None:
            cluster.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

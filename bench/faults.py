#!/usr/bin/env python3
"""The fault matrix: faults applied one after another to the whole simulated
device, each lifted again, with the time until the device is whole and what
was lost. Run through bench/faults.sh, which gives it namespaces of its own.

    faults.py BUILD_DIR [--hold SECONDS] [--only NAME[,NAME...]] [--keep]

The device: a fresh sandbox started with `kivsim start`, the cloud agent
logged in to the sandbox's broker, DTU channel A a TCP client of a server of
this script, and numbered records flowing both ways without pause: from the
serial device to the server ("S" records) and back ("N" records), so every
record lost is counted.

Whole: every daemon running, LTE online with an address, channel A connected
and records arriving both ways that were sent after the fault was lifted, the
cloud agent logged in. Every wait is bounded; everything started here is
stopped on the way out, also on an error or Ctrl-C. Peers on 127.0.0.1 only.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DAEMONS = ["kiv_dtu", "kiv_lte", "kiv_cloud", "kiv_alarm", "kiv_owp", "kiv_io"]
UP_LIMIT = 240          # seconds for the device to come up at the start
RECOVERY_LIMIT = 240    # seconds for the device to be whole after a fault
RECORD_PERIOD = 0.05    # one record each way every 50 ms
SETTLE = 3              # seconds of flow after recovery before losses are read
# The daemons' pauses shortened as the tour does, so a row takes a minute,
# not an hour; the supervisor's respawn is not shortened.
SHORT_PAUSES = {
    "KIV_DTU_TIME_DIVISOR": "10", "KIV_ALARM_TIME_DIVISOR": "10", "KIV_CLOUD_TIME_DIVISOR": "5",
    "KIV_OWP_TIME_DIVISOR": "5", "KIV_LTE_STEP_MS": "50", "KIV_LTE_TICK_MS": "50",
    "KIV_LTE_PULSE_MS": "1000", "KIV_MODEM_SCENARIO": "fast",
}
UNRESOLVABLE = "dtu-peer.invalid"


def say(text):
    print("faults: " + text, file=sys.stderr, flush=True)


def wait_until(cond, limit, step=0.5):
    """True once cond() holds, False after limit seconds."""
    end = time.monotonic() + limit
    while True:
        try:
            if cond():
                return True
        except Exception:  # a file half written, a program not yet up
            pass
        if time.monotonic() >= end:
            return False
        time.sleep(step)


class Stream:
    """One direction of numbered records: what was sent, what arrived, the
    gaps (records lost), and records that came twice or out of order."""

    RECORD = re.compile(rb"([SN])(\d{7})\n")

    def __init__(self, mark):
        self.mark = mark
        self.lock = threading.Lock()
        self.sent = 0           # next number to send
        self.expected = 0       # next number expected
        self.lost = 0
        self.disorder = 0
        self.buf = b""

    def next_record(self):
        with self.lock:
            n = self.sent
            self.sent += 1
        return b"%s%07d\n" % (self.mark.encode(), n)

    def take_back(self):
        """The last record went nowhere (the line was full): not sent."""
        with self.lock:
            self.sent -= 1

    def feed(self, data):
        with self.lock:
            self.buf += data
            # Only whole records count; a fragment cut by a broken link is
            # dropped with the rest of its line.
            end = self.buf.rfind(b"\n")
            if end < 0:
                self.buf = self.buf[-64:]
                return
            chunk, self.buf = self.buf[:end + 1], self.buf[end + 1:]
            for m in self.RECORD.finditer(chunk):
                if m.group(1).decode() != self.mark:
                    continue
                n = int(m.group(2))
                if n >= self.expected:
                    self.lost += n - self.expected
                    self.expected = n + 1
                else:
                    self.disorder += 1

    def snapshot(self):
        with self.lock:
            return {"sent": self.sent, "received_upto": self.expected, "lost": self.lost, "disorder": self.disorder}


class Traffic:
    """The channel's server on 127.0.0.1 and the serial device, both sending
    records without pause. The server can go away and come back."""

    def __init__(self, serial_path):
        self.serial_path = serial_path
        self.to_net = Stream("S")     # serial device -> DTU -> server
        self.to_serial = Stream("N")  # server -> DTU -> serial device
        self.stop = threading.Event()
        self.server_up = threading.Event()
        self.server_up.set()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.listener.listen(8)
        self.conn = None
        self.conn_lock = threading.Lock()
        self.threads = [threading.Thread(target=f, daemon=True)
                        for f in (self._accept, self._net_send, self._serial)]
        for t in self.threads:
            t.start()

    def _accept(self):
        while not self.stop.is_set():
            if not self.server_up.is_set() or self.listener is None:
                time.sleep(0.1)
                continue
            self.listener.settimeout(0.5)
            try:
                c, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            c.settimeout(0.5)
            with self.conn_lock:
                if self.conn is not None:
                    self.conn.close()
                self.conn = c
            threading.Thread(target=self._net_read, args=(c,), daemon=True).start()

    def _net_read(self, c):
        while not self.stop.is_set():
            try:
                data = c.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            self.to_net.feed(data)
        with self.conn_lock:
            if self.conn is c:
                self.conn = None
        c.close()

    def _net_send(self):
        while not self.stop.wait(RECORD_PERIOD):
            with self.conn_lock:
                c = self.conn
            if c is None:
                continue
            record = self.to_serial.next_record()
            done = 0
            try:
                while done < len(record):
                    done += c.send(record[done:])
            except OSError:  # a time-out (the peer reads no more) or a broken connection
                if done == 0:
                    self.to_serial.take_back()

    def _serial(self):
        s = None
        while not self.stop.is_set():
            if s is None:
                try:
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.settimeout(0.5)
                    s.connect(self.serial_path)
                except OSError:
                    s.close()
                    s = None
                    time.sleep(0.5)
                    continue
            record = self.to_net.next_record()
            try:
                done = 0
                while done < len(record):
                    done += s.send(record[done:])
            except socket.timeout:
                # A line that takes nothing holds the device back: a record
                # not written is not sent; a record cut short is.
                if done == 0:
                    self.to_net.take_back()
            except OSError:
                if done == 0:
                    self.to_net.take_back()
                s.close()
                s = None
                continue
            end = time.monotonic() + RECORD_PERIOD
            while time.monotonic() < end:
                try:
                    s.settimeout(max(0.001, end - time.monotonic()))
                    data = s.recv(65536)
                    if not data:
                        raise OSError("closed")
                    self.to_serial.feed(data)
                except socket.timeout:
                    break
                except OSError:
                    s.close()
                    s = None
                    break
            if s is not None:
                s.settimeout(0.5)

    def server_gone(self):
        """The server's host goes away: its connection and its port close."""
        self.server_up.clear()
        with self.conn_lock:
            if self.conn is not None:
                self.conn.shutdown(socket.SHUT_RDWR)
                self.conn.close()
                self.conn = None
        self.listener.close()
        self.listener = None

    def server_back(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(8)
        self.listener = listener
        self.server_up.set()

    def connected(self):
        with self.conn_lock:
            return self.conn is not None

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(2)
        with self.conn_lock:
            if self.conn is not None:
                self.conn.close()
        if self.listener is not None:
            self.listener.close()


class NameServer:
    """The sandbox's name server on 127.0.0.1:53: "no such name" to every
    question, so a name resolves without a packet leaving the machine. The
    names asked are recorded."""

    def __init__(self):
        self.asked = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.sock.settimeout(0.5)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            try:
                q, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                break
            if len(q) < 12:
                continue
            name, i = [], 12
            while i < len(q) and q[i] != 0:
                name.append(q[i + 1:i + 1 + q[i]].decode(errors="replace"))
                i += 1 + q[i]
            self.asked.append(".".join(name))
            # The question back, flags: response, recursion available, NXDOMAIN.
            flags = bytes([0x80 | (q[2] & 0x01), 0x83])
            self.sock.sendto(q[:2] + flags + q[4:6] + b"\0\0\0\0\0\0" + q[12:i + 5], peer)

    def close(self):
        self.stop.set()
        self.thread.join(2)
        self.sock.close()


class Device:
    def __init__(self, build, root):
        self.build = build
        self.root = root
        self.kivsim = os.path.join(build, "bin", "kivsim")
        self.env = dict(os.environ, KIV_ROOT=root, KIV_LOG_DIR=root + "/var/log",
                        PATH=SRC + "/sim/platform/bin:" + build + "/bin:" + os.environ.get("PATH", ""))
        self.env.update(SHORT_PAUSES)

    def run(self, *argv, timeout=60, check=False):
        r = subprocess.run(list(argv), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout, text=True, errors="replace")
        if check and r.returncode != 0:
            raise RuntimeError("%s: exit %d: %s" % (" ".join(argv), r.returncode, r.stdout.strip()))
        return r.stdout

    def ctl(self, sim, *words):
        return self.run(sim, "ctl", *words, check=True)

    def uci_set(self, package, values):
        for key, value in values.items():
            self.run("uci", "set", "%s.%s=%s" % (package, key, value), check=True)
        self.run("uci", "commit", package, check=True)

    def status(self):
        out = self.run(self.kivsim, "status", "--root", self.root, "--json", timeout=30)
        return json.loads(out)

    def pid(self, name):
        for p in self.status()["device"]["programs"]:
            if p["name"] == name and p.get("running"):
                return int(p["pid"])
        return 0

    def state_pids(self):
        out = {}
        try:
            with open(self.root + "/tmp/sim/kivsim.state") as f:
                for line in f:
                    name, pid = line.split()
                    out[name] = int(pid)
        except (OSError, ValueError):
            pass
        return out

    def log(self, name):
        try:
            with open(os.path.join(self.root, "var/log", name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def channel_a(st):
    for c in st.get("dtu", {}).get("channels", []):
        if c.get("name") == "A":
            return c
    return {}


def whole_parts(dev, traffic, marks):
    """What of the device is not whole yet (empty: whole). marks: the
    numbers each stream had reached when the fault was lifted."""
    st = dev.status()
    missing = []
    running = {p["name"] for p in st["device"]["programs"] if p.get("running")}
    down = [d for d in DAEMONS if d not in running]
    if down:
        missing.append("down: " + ",".join(down))
    lte = st.get("lte", {})
    if lte.get("state") != "online":
        missing.append("lte " + str(lte.get("state")))
    elif not lte.get("address"):
        missing.append("lte online without address")
    if channel_a(st).get("link") != "ON":
        missing.append("channel A off")
    if traffic.to_net.snapshot()["received_upto"] <= marks[0]:
        missing.append("no serial->net records")
    if traffic.to_serial.snapshot()["received_upto"] <= marks[1]:
        missing.append("no net->serial records")
    # Logged in: the agent's own flag (its log's state lines can scroll out
    # of what status reads).
    if not st.get("cloud", {}).get("mqtt_connected"):
        missing.append("cloud not logged in")
    return missing


class Reports:
    """MQTT reports: the agent's count of publishes the broker took (summed
    over restarts of the agent) and what the cloud received."""

    KINDS = ("mqtt_heart", "report_d", "report_p")
    TOPICS = ("/h/", "/d/", "/p/")

    def __init__(self, dev):
        self.dev = dev
        self.done = 0            # what agents that ended had counted
        self.current = 0         # the running agent's count
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _counts(self):
        values = {}
        try:
            with open(self.dev.root + "/tmp/kiv_stats/kiv_cloud") as f:
                for line in f:
                    k, _, v = line.strip().partition("=")
                    values[k] = v
        except OSError:
            return None
        if not all(k + "_sent" in values for k in self.KINDS):
            return None  # a file being rewritten
        return sum(int(values[k + "_sent"] or 0) for k in self.KINDS)

    def _sample(self):
        while not self.stop.wait(0.2):
            n = self._counts()
            if n is None:
                continue
            with self.lock:
                if n < self.current:
                    # A new agent counts from 0; the old one's count stays.
                    self.done += self.current
                self.current = n

    def sent(self):
        with self.lock:
            return self.done + self.current

    def received(self):
        try:
            with open(self.dev.root + "/tmp/sim/cloud/mqtt.log", errors="replace") as f:
                return sum(1 for line in f if line.startswith(self.TOPICS))
        except OSError:
            return 0

    def close(self):
        self.stop.set()
        self.thread.join(2)


def processes():
    """The processes of this namespace, pid to program name, this script's
    own aside."""
    skip = {os.getpid(), os.getppid(), 1}
    out = {}
    for p in os.listdir("/proc"):
        if not p.isdigit() or int(p) in skip:
            continue
        try:
            with open("/proc/%s/comm" % p) as f:
                out[int(p)] = f.read().strip()
        except OSError:
            continue
    return out


def strays(before, supervised):
    """Processes started since before that still run a few seconds later
    (a program a stand-in runs for a moment is none), apart from the
    programs the supervisor runs."""
    first = processes()
    time.sleep(3)
    second = processes()
    new = [name for pid, name in second.items()
           if pid not in before and first.get(pid) == name and pid not in supervised]
    return ["%s x%d" % (n, new.count(n)) for n in sorted(set(new))]


def files_under(root):
    """The sandbox's files in /tmp, the simulated device's own state aside."""
    out = set()
    base = os.path.join(root, "tmp")
    for d, dirs, files in os.walk(base):
        rel = os.path.relpath(d, base)
        if rel == "sim" or rel.startswith("sim/"):
            dirs[:] = []
            continue
        for f in files:
            out.add(os.path.normpath(os.path.join(rel, f)))
    return out


class Matrix:
    def __init__(self, dev, traffic, reports, hold, namespaces, dns):
        self.dev = dev
        self.traffic = traffic
        self.reports = reports
        self.hold = hold
        self.namespaces = namespaces
        self.dns = dns
        self.rows = []

    # ---- the faults: each returns (apply, lift) or a reason it is skipped

    def kill(self, daemon):
        def apply():
            pid = self.dev.pid(daemon)
            if pid <= 0:
                raise RuntimeError(daemon + " is not running")
            os.kill(pid, signal.SIGKILL)
        return apply, None

    def modem(self, on, off):
        return (lambda: self.dev.ctl("modem_sim", *on)), (lambda: self.dev.ctl("modem_sim", *off))

    def modem_value(self, key):
        for line in self.dev.ctl("modem_sim", "state").splitlines():
            k, _, v = line.partition("=")
            if k == key:
                return v
        raise RuntimeError("modem_sim has no " + key)

    def registration_lost(self):
        before = {}

        def apply():
            before["reg"] = self.modem_value("reg_status")
            self.dev.ctl("modem_sim", "set", "reg_status", "2")
        return apply, lambda: self.dev.ctl("modem_sim", "set", "reg_status", before["reg"])

    def no_address(self):
        # The next data call gets no address: the module drops off the bus
        # and comes back, so the call is made again.
        def apply():
            self.dev.ctl("modem_sim", "set", "give_ip", "0")
            self.dev.ctl("modem_sim", "reboot")
        return apply, lambda: self.dev.ctl("modem_sim", "set", "give_ip", "1")

    def server_gone(self):
        return self.traffic.server_gone, self.traffic.server_back

    def dtu_server(self, server):
        self.dev.uci_set("kiv_dtu", {"socket.sa_server": server})
        self.dev.run(self.dev.kivsim, "restart", "kiv_dtu", "--root", self.dev.root, timeout=180, check=True)

    def unresolvable(self):
        if not self.namespaces:
            return "needs a network namespace of its own, so no name query leaves the machine"
        return (lambda: self.dtu_server(UNRESOLVABLE)), (lambda: self.dtu_server("127.0.0.1"))

    def default_route_gone(self):
        path = self.dev.root + "/tmp/sim/routes"
        before = {}

        def publish():
            self.dev.run("sh", SRC + "/sim/platform/lib/netpublish.sh", check=True)

        def apply():
            table = self.dev.run("route", "-n", check=True).splitlines()[2:]
            before["text"] = open(path).read() if os.path.exists(path) else None
            kept = []
            for row in table:
                f = row.split()
                if len(f) >= 8 and f[0] != "0.0.0.0":
                    kept.append("%s %s %s %s %s" % (f[0], f[1], f[2], f[7], f[4]))
            with open(path, "w") as out:
                out.write("\n".join(kept) + "\n")
            publish()

        def lift():
            if before["text"] is None:
                os.unlink(path)
            else:
                with open(path, "w") as out:
                    out.write(before["text"])
            publish()
        return apply, lift

    def program_signal(self, name, sig):
        def send():
            pid = self.dev.state_pids().get(name, 0)
            if pid <= 0:
                raise RuntimeError(name + " is not running")
            os.kill(pid, sig)
        return send

    def broker_killed(self):
        # The supervisor starts the broker again on the same port.
        return self.program_signal("mosquitto", signal.SIGKILL), None

    def cloud_silent_at_restart(self, server):
        # A cloud server matters when the agent asks it: at its start.
        def apply():
            self.dev.ctl("cloud_sim", server, "silent")
            self.kill("kiv_cloud")[0]()
        return apply, lambda: self.dev.ctl("cloud_sim", server, "right")

    def mcu_silent(self):
        return (self.program_signal("mcu_sim", signal.SIGSTOP),
                self.program_signal("mcu_sim", signal.SIGCONT))

    def mcu_garbled(self):
        stop = threading.Event()
        thread = {}

        def noise():
            rnd = open("/dev/urandom", "rb")
            n = 0
            while not stop.wait(0.05):
                # Noise, and among it data frame headers whose frames break
                # off: what follows them is taken as their payload.
                n += 1
                head = b"\x55\xff\xaa\x01\x01\xc8\x00\xc8" if n % 2 else b"\x55\xff\xaa"
                chunk = head + rnd.read(24)
                try:
                    self.dev.ctl("mcu_sim", "inject", chunk.hex())
                except Exception:
                    pass
            rnd.close()

        def apply():
            thread["t"] = threading.Thread(target=noise, daemon=True)
            thread["t"].start()

        def lift():
            stop.set()
            thread["t"].join(30)
        return apply, lift

    def tmp_full(self):
        if not self.namespaces:
            return "needs a mount namespace for a size-limited /tmp"
        path = self.dev.root + "/tmp/fill"

        def apply():
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            try:
                for size in (1 << 20, 4096, 1):  # down to the last byte
                    block = b"\0" * size
                    try:
                        while True:
                            os.write(fd, block)
                    except OSError:
                        pass
            finally:
                os.close(fd)
        return apply, lambda: os.unlink(path)

    def table(self):
        t = [("kill -9 " + d, "SIGKILL; respawned after 5 s", self.kill(d)) for d in DAEMONS]
        t += [
            ("modem: USB gone", "usb-gone, usb-back", self.modem(["usb-gone"], ["usb-back"])),
            ("modem: SIM removed", "sim-lost, sim-back", self.modem(["sim-lost"], ["sim-back"])),
            ("modem: registration lost", "reg_status 2, then as before", self.registration_lost()),
            ("modem: packet detach", "detach, attach", self.modem(["detach"], ["attach"])),
            ("modem: no data call address", "give_ip 0 and a module reboot, give_ip 1", self.no_address()),
            ("modem: stops answering", "silent on, off", self.modem(["silent", "on"], ["silent", "off"])),
            ("DTU server gone", "listener and connection closed, back on the port", self.server_gone()),
            ("DTU server name unresolvable", UNRESOLVABLE + ", then 127.0.0.1 (kiv_dtu restarted each time)",
             self.unresolvable()),
            ("default route gone", "routes without 0.0.0.0, then as before", self.default_route_gone()),
            ("broker killed", "SIGKILL, restarted by the supervisor", self.broker_killed()),
            ("hub silent", "hub silent and kiv_cloud killed, hub right", self.cloud_silent_at_restart("hub")),
            ("presence server silent", "presence silent and kiv_cloud killed, presence right",
             self.cloud_silent_at_restart("presence")),
            ("MCU silent", "mcu_sim stopped (SIGSTOP), continued", self.mcu_silent()),
            ("MCU frames garbled", "20 injections/s: noise, every other one behind a data frame header of 200 bytes", self.mcu_garbled()),
            ("/tmp full", "sandbox /tmp (tmpfs) filled to the last block, freed", self.tmp_full()),
        ]
        return t

    # ---- one row

    def run_row(self, name, how, fault):
        say("== " + name)
        if isinstance(fault, str):
            self.rows.append({"fault": name, "how": how, "skipped": fault})
            say("   skipped: " + fault)
            return
        apply, lift = fault
        before = self.marks()
        if not wait_until(lambda: not whole_parts(self.dev, self.traffic, before), RECOVERY_LIMIT):
            self.rows.append({"fault": name, "how": how, "skipped": "device not whole before the fault: " +
                              "; ".join(whole_parts(self.dev, self.traffic, before))})
            say("   " + self.rows[-1]["skipped"])
            return
        time.sleep(SETTLE)
        procs_before = processes()
        files_before = files_under(self.dev.root)
        st = self.dev.status()
        dropped_before = int(channel_a(st).get("dropped_blocks", 0) or 0)
        dtu_pid_before = self.dev.pid("kiv_dtu")
        drop_logs_before = self.drop_log_lines()
        skipped_before = self.dtu_stat("serial_skipped_bytes")
        s0, n0 = self.traffic.to_net.snapshot(), self.traffic.to_serial.snapshot()
        s0_marks = (s0["sent"], n0["sent"])
        rep0 = (self.reports.sent(), self.reports.received())
        error = ""
        seen = set()  # what the device lacked while the fault held and until it was whole

        def note(parts):
            seen.update(p for p in parts if "records" not in p)
        try:
            apply()
        except Exception as e:  # the row reports it; the matrix goes on
            error = str(e)
        if lift is not None:
            end = time.monotonic() + self.hold
            while time.monotonic() < end:
                try:
                    note(whole_parts(self.dev, self.traffic, s0_marks))
                except Exception:  # a status not readable is no finding
                    pass
                time.sleep(1)
            try:
                lift()
            except Exception as e:
                error = (error + "; " if error else "") + "lifting: " + str(e)
        lifted = time.monotonic()
        marks = self.marks()
        last = []

        def whole():
            last[:] = whole_parts(self.dev, self.traffic, marks)
            note(last)
            return not last
        recovered = wait_until(whole, RECOVERY_LIMIT)
        took = time.monotonic() - lifted
        time.sleep(SETTLE)
        s1, n1 = self.traffic.to_net.snapshot(), self.traffic.to_serial.snapshot()
        st = self.dev.status()
        dropped_after = int(channel_a(st).get("dropped_blocks", 0) or 0)
        dtu_restarted = self.dev.pid("kiv_dtu") != dtu_pid_before
        # A restarted DTU counts from 0: its whole count is this row's.
        dropped = dropped_after if dtu_restarted else dropped_after - dropped_before
        drop_logged = self.drop_log_lines() > drop_logs_before
        skipped = self.dtu_stat("serial_skipped_bytes") - (0 if dtu_restarted else skipped_before)
        time.sleep(2)
        rep1 = (self.reports.sent(), self.reports.received())
        left = strays(procs_before, set(self.dev.state_pids().values()))
        left += sorted(files_under(self.dev.root) - files_before)
        self.rows.append({
            "fault": name, "how": how, "held": 0 if lift is None else self.hold,
            "recovered": recovered, "seconds": took, "missing": list(last), "error": error,
            "seen": sorted(seen),
            "serial_lost": s1["lost"] - s0["lost"], "serial_disorder": s1["disorder"] - s0["disorder"],
            "net_lost": n1["lost"] - n0["lost"], "net_disorder": n1["disorder"] - n0["disorder"],
            "dtu_dropped": dropped, "dtu_skipped_bytes": skipped, "drop_logged": drop_logged,
            "dtu_restarted": dtu_restarted,
            "reports_sent": rep1[0] - rep0[0], "reports_received": rep1[1] - rep0[1], "strays": left,
        })
        say("   %s" % json.dumps(self.rows[-1]))

    def marks(self):
        return (self.traffic.to_net.snapshot()["sent"], self.traffic.to_serial.snapshot()["sent"])

    def drop_log_lines(self):
        """The DTU's lines about data it dropped or skipped."""
        return len(re.findall(r"dropped whole|outside frames skipped", self.dev.log("KIV_DTU.log")))

    def dtu_stat(self, key):
        try:
            with open(self.dev.root + "/tmp/kiv_stats/kiv_dtu") as f:
                for line in f:
                    k, _, v = line.strip().partition("=")
                    if k == key:
                        return int(v)
        except (OSError, ValueError):
            pass
        return 0

    def markdown(self):
        out = ["| fault | how | held | device lacked | recovered | time to whole | serial→net blocks lost "
               "(DTU counted) | net→serial blocks lost | reports lost (sent/received) | left behind |",
               "|---|---|---:|---|---|---:|---|---:|---|---|"]
        for r in self.rows:
            if "skipped" in r:
                out.append("| %s | %s | | | skipped: %s | | | | | |" % (r["fault"], r["how"], r["skipped"]))
                continue
            rec = "yes" if r["recovered"] else "**no** (" + "; ".join(r["missing"]) + ")"
            if r["error"]:
                rec += " (fault: %s)" % r["error"]
            lost = r["serial_lost"]
            if lost == 0:
                serial = "0"
            elif r["fault"] == "kill -9 kiv_dtu":
                serial = "%d (the DTU was not running)" % lost
            elif r["dtu_dropped"] == 0 and r["dtu_skipped_bytes"] == 0 and not r["drop_logged"]:
                serial = "%d **silent**" % lost
            else:
                if r["dtu_skipped_bytes"]:
                    counted = "%d serial bytes skipped" % r["dtu_skipped_bytes"]
                elif r["dtu_restarted"] and not r["dtu_dropped"]:
                    counted = "count gone with the restart"
                else:
                    counted = "counted %d" % r["dtu_dropped"]
                serial = "%d (%s, %s)" % (lost, counted, "logged" if r["drop_logged"] else "**not logged**")
            if r["serial_disorder"]:
                serial += ", %d out of order" % r["serial_disorder"]
            net = str(r["net_lost"]) + (", %d out of order" % r["net_disorder"] if r["net_disorder"] else "")
            rep = "%d (%d/%d)" % (max(0, r["reports_sent"] - r["reports_received"]), r["reports_sent"],
                                  r["reports_received"])
            out.append("| %s | %s | %s | %s | %s | %.1f s | %s | %s | %s | %s |" % (
                r["fault"], r["how"], "%d s" % r["held"] if r["held"] else "—", ", ".join(r["seen"]) or "nothing",
                rec, r["seconds"], serial, net,
                rep, ", ".join(r["strays"]) or "nothing"))
        return "\n".join(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--hold", type=int, default=20, help="seconds each fault is held")
    ap.add_argument("--only", default="", help="comma-separated words: only rows whose name holds one")
    ap.add_argument("--keep", action="store_true", help="keep the sandbox")
    ap.add_argument("--namespaces", action="store_true", help="run inside namespaces of its own")
    ap.add_argument("--root", default="")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    if not os.access(os.path.join(build, "bin", "kivsim"), os.X_OK):
        say(build + "/bin/kivsim is not built")
        return 2
    root = args.root or tempfile.mkdtemp(prefix="kiv-faults.")
    dev = Device(build, root)
    started = []
    rc = 1

    def stop(_sig, _frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stop)
    try:
        say("sandbox " + root)
        if args.namespaces:
            # The router's /tmp is a small tmpfs; this one can fill up.
            os.makedirs(root + "/tmp", exist_ok=True)
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", root + "/tmp"], check=True)
        dns = NameServer() if args.namespaces else None
        if dns:
            started.append(dns)
        traffic = Traffic(root + "/tmp/mcu_sim.serial")
        started.append(traffic)
        os.makedirs(root + "/etc/config", exist_ok=True)
        for pkg in ("kiv_dtu", "kiv_cloud"):
            shutil.copy(SRC + "/packaging/files/etc/config/" + pkg, root + "/etc/config/")
        # A frame time shorter than the records' period: one record, one block.
        dev.uci_set("kiv_dtu", {"uart2.ft": "20", "basic.wkmod": "NET", "socket.sa_enable": "ON",
                                "socket.sa_type": "TCPC", "socket.sa_server": "127.0.0.1",
                                "socket.sa_port": str(traffic.port)})
        # Logged in at every start of the agent, without an order; a heart every 10 s.
        dev.uci_set("kiv_cloud", {"status.kiv_cloud_enable": "1", "topic.h_time": "10"})
        started.append(dev)
        say(dev.run(dev.kivsim, "start", "--root", root, timeout=180, check=True).splitlines()[0])
        reports = Reports(dev)
        started.append(reports)
        say("waiting for the device to be whole (at most %d s)" % UP_LIMIT)
        if not wait_until(lambda: not whole_parts(dev, traffic, (0, 0)), UP_LIMIT):
            say("the device did not come up whole: " + "; ".join(whole_parts(dev, traffic, (0, 0))))
            return 1
        m = Matrix(dev, traffic, reports, args.hold, args.namespaces, dns)
        only = [w for w in args.only.split(",") if w]
        for name, how, fault in m.table():
            if only and not any(w in name for w in only):
                continue
            m.run_row(name, how, fault)
        print("Fault matrix (%s, faults held %d s, load %s):\n" % (
            time.strftime("%Y-%m-%d"), args.hold, open("/proc/loadavg").read().split()[0]))
        print(m.markdown())
        if dns is not None:
            print("\nNames asked of the sandbox's name server: %s" % (", ".join(sorted(set(dns.asked))) or "none"))
        rc = 0
    except KeyboardInterrupt:
        say("interrupted")
        rc = 130
    except Exception as e:
        say("failed: %s" % e)
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        for s in reversed(started):
            try:
                if s is dev:
                    dev.run(dev.kivsim, "stop", "--root", root, timeout=120)
                else:
                    s.close()
            except Exception as e:
                say("cleanup: %s" % e)
        if args.namespaces:
            subprocess.run(["umount", "-l", root + "/tmp"])
        if args.keep:
            say("kept " + root)
        elif not args.root:
            shutil.rmtree(root, ignore_errors=True)
    return rc


if __name__ == "__main__":
    sys.exit(main())

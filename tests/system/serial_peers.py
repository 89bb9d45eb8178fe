"""The peers of the simulated unit's serial ports in its system tests: the
unit started on a saved store, socat and tcpdump inside its namespaces, the
device ends of its ports and what listens."""

import os
import re
import select
import signal
import subprocess
import time

import config_store
from harness import TIMEOUT, build_path, children_of, process_alive, wait_until

MONITOR = build_path("monitor", "monitor")
PRESS_RETURN = "Press return to login."
# Ten times the host's clock: times of 10 s take one.
FAST = {"ZT_CLOCK_SCALE": "10"}


def start(start_unit, unit_root, records, **kw):
    """The unit on a saved store of `records`, once it has started."""
    with open(unit_root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode(records, 1))
    unit = start_unit([MONITOR], env=FAST, **kw)
    unit.console.expect_exact(PRESS_RETURN)
    return unit


def listening(unit, tcp=True):
    return unit.run(["ss", "-ltn" if tcp else "-lun"]).stdout


class Socat:
    """socat inside the unit's namespaces between its standard streams (on
    pipes) and `address`; `pid` is socat's own, `log` its -v transfer log
    when asked for."""

    def __init__(self, unit, address, verbose=False, options=()):
        argv = ["socat", "-b", "65536", "-t", "1", *options]
        if verbose:
            argv.append("-v")
        self.popen = subprocess.Popen(unit._nsenter(argv + ["STDIO", address]), env=unit.env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE if verbose else subprocess.DEVNULL)
        self.pid = wait_until(lambda: (children_of(self.popen.pid) or [None])[0], what="socat to start")
        self.err = b""

    def send(self, data):
        self.popen.stdin.write(data)
        self.popen.stdin.flush()

    def receive(self, size, timeout=TIMEOUT):
        return read_fd(self.popen.stdout.fileno(), size, timeout)

    def closed(self, timeout=TIMEOUT):
        """True once socat has ended (its peer closed the connection)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.popen.poll() is not None:
                return True
            time.sleep(0.05)
        return False

    def transfers(self):
        """The lengths of the blocks socat moved so far, from its -v log."""
        fd = self.popen.stderr.fileno()
        while select.select([fd], [], [], 0.05)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            self.err += chunk
        return [int(n) for n in re.findall(rb"length=(\d+)", self.err)]

    def stop(self):
        if process_alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)
        self.popen.wait(TIMEOUT)


class Capture:
    """tcpdump on the unit's loopback for the TCP ports given, into a file
    under the root (`path`), until stop()."""

    def __init__(self, unit, unit_root, name, ports):
        self.path = unit_root(f"/tmp/{name}.pcap")
        expression = " or ".join(f"tcp port {p}" for p in ports)
        # Each packet handed over and written at once, none held back. In
        # immediate mode each slot of the capture ring is as large as the
        # snapshot length: a loopback segment's length (not the default
        # 256 KiB) in a 32 MiB ring gives room for some 500 packets while
        # tcpdump waits for the processor on a busy machine.
        argv = ["tcpdump", "-i", "lo", "--immediate-mode", "-U", "-s", "65600", "-B", "32768", "-w", self.path,
                expression]
        self.popen = subprocess.Popen(unit._nsenter(argv), env=unit.env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
        assert b"listening on" in self.popen.stderr.readline()
        # tcpdump itself, which writes out what it holds when interrupted
        # (nsenter would only end alone).
        self.pid = wait_until(lambda: (children_of(self.popen.pid) or [None])[0], what="tcpdump itself")

    def stop(self):
        os.kill(self.pid, signal.SIGINT)
        self.popen.wait(TIMEOUT)
        # tcpdump's count of what it lost, said where the capture is read.
        summary = self.popen.stderr.read().decode(errors="replace")
        found = re.search(r"(\d+) packets? dropped by kernel", summary)
        self.dropped = int(found.group(1)) if found else 0


def read_fd(fd, size, timeout=TIMEOUT):
    """Up to `size` bytes from a descriptor within `timeout` seconds."""
    out = b""
    deadline = time.monotonic() + timeout
    while len(out) < size and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            chunk = os.read(fd, size - len(out))
            if not chunk:
                break
            out += chunk
    return out


def connect(unit, port):
    """A TCP client of the unit's port, once the port listens."""
    wait_until(lambda: f":{port} " in listening(unit), what=f"a listener on {port}")
    return Socat(unit, f"TCP:127.0.0.1:{port}")


def device(unit, tty):
    """The device end of a port's line, raw."""
    return unit.ports[tty].open_device()

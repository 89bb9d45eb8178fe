#!/usr/bin/python3
# CSD benchmark: bytes of an answered data call from the device end of the
# fixed port S1 through the unit to the radio module model's modem port
# (which keeps what the call carries in a file), beside socat copying the
# same bytes from the same kind of port (a pseudo-terminal pair joined by
# socat, as the unit's port is) to the modem port of a model of its own, its
# call answered the same way: both relays sit between the same two ends.
# Prints the throughput of each path and their ratio.
#   environment: BENCH_CSD_KILOBYTES (default 512), BENCH_CSD_ROUNDS (default 3)

import os
import select
import socket
import subprocess
import sys
import time
import tty

SOURCE = "@PROJECT_SOURCE_DIR@"
BUILD = "@CMAKE_BINARY_DIR@"
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
os.environ.setdefault("ZT_BUILD_DIR", BUILD)

from harness import PtyPair, UnitProcess, UnitRoot, start_radio_module, wait_until  # noqa: E402
from test_cellular_manager import bl2w  # noqa: E402

MONITOR = os.path.join(BUILD, "monitor", "monitor")
KILOBYTES = int(os.environ.get("BENCH_CSD_KILOBYTES", "512"))
ROUNDS = int(os.environ.get("BENCH_CSD_ROUNDS", "3"))
CHUNK = 1024
WINDOW = 8192  # bytes in flight at most: the unit's buffer towards the module


def size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def pump(fd, sink, total):
    """Writes total bytes, never more than WINDOW ahead of the sink file:
    bytes per second until the last one arrived (or the path stalled for 5 s)."""
    data = bytes(range(32, 127)) * (CHUNK // 95 + 1)
    start = size(sink)
    sent = 0
    began = last = time.monotonic()
    seen = 0
    while seen < total and time.monotonic() - last < 5:
        now_seen = size(sink) - start
        if now_seen != seen:
            seen, last = now_seen, time.monotonic()
        if sent < total and sent - seen + CHUNK <= WINDOW and select.select([], [fd], [], 0.01)[1]:
            sent += os.write(fd, data[:min(CHUNK, total - sent)])
        else:
            time.sleep(0.001)
    return seen / max(last - began, 1e-6)


def raw(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd


def main():
    total = KILOBYTES * 1024
    root = UnitRoot()
    bl2w(root, {"wls-3g-params": "o=1", "csd-config": "m=0;i=0;s=0"})
    unit = UnitProcess(root, [MONITOR], console=False, env={"ZT_CLOCK_SCALE": "10"})
    relay = None
    try:
        log = root("/var/log/radio-module.log")
        wait_until(lambda: "ATE1&C1S0=40&D2" in open(log).read() if os.path.exists(log) else False, 180,
                   what="the data port initialised")
        control = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        control.sendto(b"send @Modem RING", root("/var/run/radio-module"))
        line = raw(unit.ports["ttyAM0"].device)
        wait_until(lambda: b"RING" in os.read(line, 4096) if select.select([line], [], [], 0.2)[0] else False, 60,
                   what="the ring")
        os.write(line, b"ATA\r")
        sink = root("/var/log/radio-module.data")
        wait_until(lambda: "<call up>" in open(log).read(), 60, what="the call up")
        time.sleep(2)
        ours = [pump(line, sink, total) for _ in range(ROUNDS)]
        os.close(line)
        unit.stop()
        unit = None

        # socat from a pseudo-terminal to a model's modem port, the call
        # answered there as the unit answers it.
        other = UnitRoot()
        pair = None
        model = start_radio_module(other)
        try:
            modem = other("/dev/ttyUSB2")
            wait_until(lambda: os.path.exists(modem), 60, what="the model's modem port")
            port = raw(modem)
            control = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            control.sendto(b"send @Modem RING", other("/var/run/radio-module"))
            wait_until(lambda: b"RING" in os.read(port, 4096) if select.select([port], [], [], 0.2)[0] else False,
                       60, what="the model's ring")
            os.write(port, b"ATA\r")
            other_log = other("/var/log/radio-module.log")
            wait_until(lambda: "<call up>" in open(other_log).read(), 60, what="the model's call up")
            pair = PtyPair(other, "ttyB0")
            relay = subprocess.Popen(["socat", "-u", f"FILE:{other('/dev/ttyB0')},raw,echo=0", f"FD:{port}"],
                                     pass_fds=(port,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            device = raw(other("/dev/ttyB0.dev"))
            time.sleep(1)
            theirs = [pump(device, other("/var/log/radio-module.data"), total) for _ in range(ROUNDS)]
            os.close(device)
        finally:
            if relay is not None and relay.poll() is None:
                relay.kill()
                relay.wait()
            if pair is not None:
                pair.kill()
            model.kill()
            model.wait()
            other.remove()

        med = lambda v: sorted(v)[len(v) // 2]
        print(f"CSD bench: {KILOBYTES} KiB port to module, {ROUNDS} rounds, median")
        print(f"{'path':10} {'KB/s':>10}")
        print(f"{'monitor':10} {med(ours) / 1e3:10.1f}")
        print(f"{'socat':10} {med(theirs) / 1e3:10.1f}")
        print(f"throughput ratio monitor/socat {med(ours) / max(med(theirs), 1e-6):.2f}")
    finally:
        if relay is not None and relay.poll() is None:
            relay.kill()
            relay.wait()
        if unit is not None:
            unit.stop()
        root.remove()


if __name__ == "__main__":
    main()

#!/usr/bin/python3
# "*99#" benchmark: 8 MB pumped from the device end of port S2 (modem
# emulator, "ATD*99#") through the unit's pseudo-terminal to pppd and back
# (the pppd stand-in echoes what it reads), beside socat joining the same
# two pseudo-terminals (the port's line and the one pppd reads) with the
# same echo behind it. Prints the throughput of each path, their ratio, and
# the peak resident memory of monitor and of socat.
#   environment: BENCH_PPP_MEGABYTES (default 8), BENCH_PPP_ROUNDS (default 3),
#   BENCH_PPP_WINDOW (bytes in flight, default 8192)

import os
import pty
import select
import subprocess
import sys
import time
import tty

SOURCE = "@PROJECT_SOURCE_DIR@"
BUILD = "@CMAKE_BINARY_DIR@"
sys.path.insert(0, os.path.join(SOURCE, "tests", "system"))
os.environ.setdefault("ZT_BUILD_DIR", BUILD)

import config_store  # noqa: E402
from harness import PtyPair, UnitProcess, UnitRoot, wait_until  # noqa: E402

MONITOR = os.path.join(BUILD, "monitor", "monitor")
MEGABYTES = float(os.environ.get("BENCH_PPP_MEGABYTES", "8"))
ROUNDS = int(os.environ.get("BENCH_PPP_ROUNDS", "3"))
CHUNK = 4096
# Bytes in flight at most, as a PPP peer's window keeps them: beyond it a
# blocking relay (socat) deadlocks with the echo, and the unit's 8192-byte
# buffer towards pppd drops.
WINDOW = int(os.environ.get("BENCH_PPP_WINDOW", "8192"))


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def expect(fd, text, timeout=20):
    got = b""
    deadline = time.monotonic() + timeout
    while text not in got:
        left = deadline - time.monotonic()
        if left <= 0:
            raise RuntimeError(f"no {text!r}; got {got!r}")
        if select.select([fd], [], [], left)[0]:
            got += os.read(fd, 4096)
    return got


def pump(fd, total):
    """Writes total bytes and reads back what returns until the path has been
    quiet for a second: bytes per second delivered, and the bytes lost (a
    path without flow control drops what its buffers cannot hold)."""
    data = bytes(range(256)) * (CHUNK // 256)
    sent = received = 0
    began = last = time.monotonic()
    while received < total:
        want_write = [fd] if sent < total and sent - received + CHUNK <= WINDOW else []
        r, w, _ = select.select([fd], want_write, [], 1)
        if not r and not w:
            break
        if w:
            sent += os.write(fd, data[:min(CHUNK, total - sent)])
        if r:
            received += len(os.read(fd, 65536))
            last = time.monotonic()
    return received / max(last - began, 1e-6), total - received


def device_end(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    tty.setraw(fd)
    return fd


def main():
    total = int(MEGABYTES * 1024 * 1024)
    root = UnitRoot()
    with open(root("/etc/config/qnv.0"), "wb") as f:
        f.write(config_store.encode({"ss-port-config-S2": "f=2", "async-port-S2": "b=460800"}, 1))
    unit = UnitProcess(root, [MONITOR], console=False)
    relay = echo = pair = None
    try:
        line = device_end(unit.ports["ttyS0"].device)
        deadline = time.monotonic() + 30
        while True:
            os.write(line, b"AT\r")
            try:
                expect(line, b"OK", 0.5)
                break
            except RuntimeError:
                if time.monotonic() > deadline:
                    raise
        os.write(line, b"ATD*99#\r")
        expect(line, b"CONNECT")
        wait_until(lambda: os.path.exists(root("/tmp/options.serial2")), what="pppd's options")
        time.sleep(1)
        ours = [pump(line, total) for _ in range(ROUNDS)]
        ours_lost = sum(lost for _, lost in ours)
        ours = [speed for speed, _ in ours]
        monitor_peak = peak_kib(unit.pid)
        os.close(line)
        unit.stop()
        unit = None

        # The same two ends joined by socat: a line like the port's and a
        # pseudo-terminal read by the same echo.
        pair = PtyPair(root, "ttyB0")
        master, slave = pty.openpty()
        tty.setraw(master)
        name = os.ttyname(slave)
        device = device_end(root("/dev/ttyB0.dev"))
        echo = subprocess.Popen([root("/bin/pppd"), name], env=root.environment(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        relay = subprocess.Popen(["socat", "-b", "65536", f"FILE:{root('/dev/ttyB0')},raw,echo=0",
                                  f"FD:{master}"], pass_fds=(master,),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(master)
        time.sleep(1)
        theirs = [pump(device, total) for _ in range(ROUNDS)]
        theirs_lost = sum(lost for _, lost in theirs)
        theirs = [speed for speed, _ in theirs]
        socat_peak = peak_kib(relay.pid)
        os.close(device)
        os.close(slave)

        med = lambda v: sorted(v)[len(v) // 2]
        print(f"*99# bench: {MEGABYTES:g} MB out and back, {ROUNDS} rounds, median")
        print(f"{'path':10} {'MB/s':>8} {'peak KiB':>10} {'lost bytes':>11}")
        print(f"{'monitor':10} {med(ours) / 1e6:8.2f} {monitor_peak:10d} {ours_lost:11d}")
        print(f"{'socat':10} {med(theirs) / 1e6:8.2f} {socat_peak:10d} {theirs_lost:11d}")
        print(f"throughput ratio monitor/socat {med(ours) / med(theirs):.2f}; "
              f"peak memory ratio {monitor_peak / max(1, socat_peak):.2f}")
    finally:
        for p in (relay, echo):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        if pair is not None:
            pair.kill()
        if unit is not None:
            unit.stop()
        root.remove()


if __name__ == "__main__":
    main()
